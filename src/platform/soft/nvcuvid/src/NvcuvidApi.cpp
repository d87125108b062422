// The exported NVDEC calls: handle checks, failure injection (under the calls' plain names), context
// checks, and the process-wide registry of live parsers and decoders.
#include "SoftNvcuvidRegistry.h"
#include "SoftNvdecCaps.h"
#include "SoftVideoDecoder.h"
#include "SoftVideoParser.h"

#include <QarnSoftNv.h>
#include <nvcuvid.h>

#include <mutex>
#include <set>

// Exports each entry point as an unmangled C symbol with default visibility and the CUDAAPI
// calling convention, returning CUresult.
#define QARN_CUVID_API extern "C" __attribute__((visibility("default"))) CUresult CUDAAPI

// Between cuvidCtxLock and cuvidCtxUnlock the caller holds mutex and has ctx pushed on its context
// stack.
struct _CUcontextlock_st {
    CUcontext ctx;
    std::mutex mutex;
};

namespace {

// Guards the three handle sets. A handle is the object's own pointer, and it counts as valid only
// while it is in its set.
std::mutex gMutex;
std::set<SoftVideoParser*> gParsers;    // guarded by gMutex
std::set<SoftVideoDecoder*> gDecoders;  // guarded by gMutex
std::set<CUvideoctxlock> gLocks;        // guarded by gMutex

bool injected(const char* call, CUresult* r) {
    int code = 0;
    if (!qarnSoftShouldFail(call, &code))
        return false;
    *r = static_cast<CUresult>(code);
    return true;
}

// Looks up membership under gMutex and gives back the pointer only if the decoder is registered;
// gMutex is released on return.
SoftVideoDecoder* liveDecoder(CUvideodecoder h) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto* d = static_cast<SoftVideoDecoder*>(h);
    return gDecoders.count(d) ? d : nullptr;
}

SoftVideoParser* liveParser(CUvideoparser h) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto* p = static_cast<SoftVideoParser*>(h);
    return gParsers.count(p) ? p : nullptr;
}

bool liveLock(CUvideoctxlock l) {
    std::lock_guard<std::mutex> lock(gMutex);
    return gLocks.count(l) != 0;
}

// A call on a decoder: injection under its name, then the handle check, then `body`.
template <typename Body>
CUresult onDecoder(const char* call, CUvideodecoder h, Body body) {
    CUresult r;
    if (injected(call, &r))
        return r;
    SoftVideoDecoder* d = liveDecoder(h);
    return d ? body(*d) : CUDA_ERROR_INVALID_HANDLE;
}

// Makes a context current for the duration of a call: the caller's, or the one behind the lock.
class ContextScope {
public:
    // When the thread already has a current context, that one is used and nothing is pushed.
    // Otherwise the lock's context is pushed, provided the lock is registered. With a null lock
    // and no current context, ok() stays false.
    explicit ContextScope(CUvideoctxlock lock) {
        CUcontext current = nullptr;
        if (cuCtxGetCurrent(&current) == CUDA_SUCCESS && current) {
            _ok = true;
            return;
        }
        std::lock_guard<std::mutex> g(gMutex);
        if (lock && gLocks.count(lock) && cuCtxPushCurrent(lock->ctx) == CUDA_SUCCESS) {
            _pushed = true;
            _ok = true;
        }
    }
    // Pops only what the constructor pushed, so the thread's context stack is left as it was
    // found.
    ~ContextScope() {
        if (_pushed)
            cuCtxPopCurrent(nullptr);
    }
    bool ok() const { return _ok; }

private:
    bool _ok = false;
    bool _pushed = false;
};

}  // namespace

// Delivers while holding gMutex. cuvidDestroyDecoder erases the decoder under the same mutex
// before deleting it, so a decoder found here cannot be deleted mid-delivery. deliver must not
// call anything here that takes gMutex, since std::mutex is not recursive.
void softNvcuvidDeliver(SoftVideoDecoder* decoder, int index, const AVFrame* frame, bool concealed) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gDecoders.count(decoder))
        decoder->deliver(index, frame, concealed);
}

// ---- parser

QARN_CUVID_API cuvidCreateVideoParser(CUvideoparser* pObj, CUVIDPARSERPARAMS* pParams) {
    CUresult r;
    if (injected("cuvidCreateVideoParser", &r))
        return r;
    if (!pObj || !pParams)
        return CUDA_ERROR_INVALID_VALUE;
    SoftVideoParser* p = nullptr;
    if ((r = SoftVideoParser::create(*pParams, &p)) != CUDA_SUCCESS)
        return r;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Registered before *pObj is written, so any handle the caller receives is already live. A
        // failed create registers nothing.
        gParsers.insert(p);
    }
    qarnSoftCounterAdd("nvdec.parser.created", 1);
    *pObj = p;
    return CUDA_SUCCESS;
}

QARN_CUVID_API cuvidParseVideoData(CUvideoparser obj, CUVIDSOURCEDATAPACKET* pPacket) {
    CUresult r;
    if (injected("cuvidParseVideoData", &r))
        return r;
    SoftVideoParser* p = liveParser(obj);
    if (!p)
        return CUDA_ERROR_INVALID_HANDLE;
    // Parsing runs after gMutex has been released.
    return p->parse(pPacket);
}

QARN_CUVID_API cuvidDestroyVideoParser(CUvideoparser obj) {
    CUresult r;
    if (injected("cuvidDestroyVideoParser", &r))
        return r;
    SoftVideoParser* p = static_cast<SoftVideoParser*>(obj);
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // An unknown or already-destroyed handle gives CUDA_ERROR_INVALID_HANDLE, so a second
        // destroy is reported rather than deleting twice.
        if (!gParsers.erase(p))
            return CUDA_ERROR_INVALID_HANDLE;
    }
    delete p;
    qarnSoftCounterAdd("nvdec.parser.destroyed", 1);
    return CUDA_SUCCESS;
}

// ---- decoder

QARN_CUVID_API cuvidGetDecoderCaps(CUVIDDECODECAPS* pdc) {
    CUresult r;
    if (injected("cuvidGetDecoderCaps", &r))
        return r;
    if (!pdc)
        return CUDA_ERROR_INVALID_VALUE;
    // No lock is given, so the query succeeds only when the caller already has a current context.
    if (!ContextScope(nullptr).ok())
        return CUDA_ERROR_INVALID_CONTEXT;
    SoftNvdecCaps::query(pdc);
    return CUDA_SUCCESS;
}

QARN_CUVID_API cuvidCreateDecoder(CUvideodecoder* phDecoder, CUVIDDECODECREATEINFO* pdci) {
    CUresult r;
    if (injected("cuvidCreateDecoder", &r))
        return r;
    if (!phDecoder || !pdci)
        return CUDA_ERROR_INVALID_VALUE;
    // The scope lives until return, so SoftVideoDecoder::create runs with either the caller's
    // context or the vidLock context current.
    ContextScope scope(pdci->vidLock);
    if (!scope.ok())
        return CUDA_ERROR_INVALID_CONTEXT;
    SoftVideoDecoder* d = nullptr;
    if ((r = SoftVideoDecoder::create(*pdci, &d)) != CUDA_SUCCESS)
        return r;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gDecoders.insert(d);
    }
    qarnSoftCounterAdd("nvdec.decoder.created", 1);
    *phDecoder = d;
    return CUDA_SUCCESS;
}

QARN_CUVID_API cuvidDestroyDecoder(CUvideodecoder hDecoder) {
    CUresult r;
    if (injected("cuvidDestroyDecoder", &r))
        return r;
    SoftVideoDecoder* d = static_cast<SoftVideoDecoder*>(hDecoder);
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Removal and each parser's forget(d) happen under one hold of gMutex, before d is deleted
        // outside it.
        if (!gDecoders.erase(d))
            return CUDA_ERROR_INVALID_HANDLE;
        for (SoftVideoParser* p : gParsers)
            p->forget(d);
    }
    delete d;
    qarnSoftCounterAdd("nvdec.decoder.destroyed", 1);
    return CUDA_SUCCESS;
}

QARN_CUVID_API cuvidDecodePicture(CUvideodecoder hDecoder, CUVIDPICPARAMS* pPicParams) {
    return onDecoder("cuvidDecodePicture", hDecoder,
                     [&](SoftVideoDecoder& d) { return d.decodePicture(pPicParams); });
}

QARN_CUVID_API cuvidGetDecodeStatus(CUvideodecoder hDecoder, int nPicIdx,
                                    CUVIDGETDECODESTATUS* pDecodeStatus) {
    return onDecoder("cuvidGetDecodeStatus", hDecoder,
                     [&](SoftVideoDecoder& d) { return d.decodeStatus(nPicIdx, pDecodeStatus); });
}

QARN_CUVID_API cuvidReconfigureDecoder(CUvideodecoder hDecoder,
                                       CUVIDRECONFIGUREDECODERINFO* pDecReconfigParams) {
    return onDecoder("cuvidReconfigureDecoder", hDecoder, [&](SoftVideoDecoder& d) {
        // Reconfiguration needs the caller's own current context; no lock is consulted.
        ContextScope scope(nullptr);
        return scope.ok() ? d.reconfigure(pDecReconfigParams) : CUDA_ERROR_INVALID_CONTEXT;
    });
}

QARN_CUVID_API cuvidMapVideoFrame64(CUvideodecoder hDecoder, int nPicIdx, unsigned long long* pDevPtr,
                                    unsigned int* pPitch, CUVIDPROCPARAMS* pVPP) {
    return onDecoder("cuvidMapVideoFrame64", hDecoder,
                     [&](SoftVideoDecoder& d) { return d.map(nPicIdx, pDevPtr, pPitch, pVPP); });
}

QARN_CUVID_API cuvidUnmapVideoFrame64(CUvideodecoder hDecoder, unsigned long long DevPtr) {
    return onDecoder("cuvidUnmapVideoFrame64", hDecoder,
                     [&](SoftVideoDecoder& d) { return d.unmap(DevPtr); });
}

// ---- context lock

QARN_CUVID_API cuvidCtxLockCreate(CUvideoctxlock* pLock, CUcontext ctx) {
    CUresult r;
    if (injected("cuvidCtxLockCreate", &r))
        return r;
    // Any non-null context is accepted without further checks.
    if (!pLock || !ctx)
        return CUDA_ERROR_INVALID_VALUE;
    CUvideoctxlock l = new _CUcontextlock_st();
    l->ctx = ctx;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gLocks.insert(l);
    }
    qarnSoftCounterAdd("nvdec.ctxlock.created", 1);
    *pLock = l;
    return CUDA_SUCCESS;
}

QARN_CUVID_API cuvidCtxLockDestroy(CUvideoctxlock lck) {
    CUresult r;
    if (injected("cuvidCtxLockDestroy", &r))
        return r;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Erased under gMutex before delete, so liveLock rejects the handle from then on.
        if (!gLocks.erase(lck))
            return CUDA_ERROR_INVALID_HANDLE;
    }
    delete lck;
    qarnSoftCounterAdd("nvdec.ctxlock.destroyed", 1);
    return CUDA_SUCCESS;
}

QARN_CUVID_API cuvidCtxLock(CUvideoctxlock lck, unsigned int reserved_flags) {
    (void)reserved_flags;
    CUresult r;
    if (injected("cuvidCtxLock", &r))
        return r;
    if (!liveLock(lck))
        return CUDA_ERROR_INVALID_HANDLE;
    // The mutex stays held after return, until cuvidCtxUnlock. As a std::mutex, it must be
    // unlocked by the same thread.
    lck->mutex.lock();
    r = cuCtxPushCurrent(lck->ctx);
    // When the push fails, the mutex is released again, so a failed lock leaves nothing held.
    if (r != CUDA_SUCCESS)
        lck->mutex.unlock();
    return r;
}

QARN_CUVID_API cuvidCtxUnlock(CUvideoctxlock lck, unsigned int reserved_flags) {
    (void)reserved_flags;
    CUresult r;
    if (injected("cuvidCtxUnlock", &r))
        return r;
    if (!liveLock(lck))
        return CUDA_ERROR_INVALID_HANDLE;
    // Pops the context and then unlocks whatever the pop returned. The pop's result is passed
    // back.
    r = cuCtxPopCurrent(nullptr);
    lck->mutex.unlock();
    return r;
}
