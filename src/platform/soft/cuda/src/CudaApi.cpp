// The exported driver calls. Every call except the version and error-text queries counts one use for
// failure injection under its plain name and fails like the driver when the soft state says so.
// Copies are done at once on the calling thread, so every stream is always idle.
#include "SoftCudaState.h"

#include <QarnSoftNv.h>

#include <cstring>
#include <string>
#include <utility>

// Each exported entry point takes the single mutex of the SoftCudaState singleton and passes
// through one of the preamble templates (whenInitialized, onDevice, inContext, onStream), so the
// checks always run in the same order: initialised, injected failure, then device, context or
// stream. The calling thread's current context is the top of its own context stack, while
// contexts, streams, allocations, devices and per-device used memory are shared state under the
// mutex. Copies and memsets are resolved against the allocation table and then done with plain
// host memory operations, because a soft device pointer is a host address. Allocation, free and
// copy calls feed the named counters that tests read.
#define QARN_CU_API extern "C" __attribute__((visibility("default"))) CUresult CUDAAPI

namespace {

// Short accessor used everywhere; it does not lock, so every use that touches shared state must
// sit inside one of the preambles or take the mutex itself.
SoftCudaState& S() {
    return SoftCudaState::instance();
}

// Caller holds the mutex.
CUresult checkInit(const char* call) {
    // The initialised check comes before the injection check, so a call made before cuInit returns
    // NOT_INITIALIZED without counting a use, and the Nth use in QARN_SOFT_FAIL counts only calls
    // made after initialisation.
    if (!S().initialized)
        return CUDA_ERROR_NOT_INITIALIZED;
    int code = 0;
    // The injected code is returned as is, so a test can make a call fail with any CUresult,
    // including ones the real driver never gives for it.
    if (qarnSoftShouldFail(call, &code))
        return static_cast<CUresult>(code);
    return CUDA_SUCCESS;
}

// Caller holds the mutex. The live context current on this thread.
CUresult currentContext(CUcontext* ctx) {
    auto& stack = SoftCudaState::threadStack();
    // A context destroyed on another thread stays on this thread's stack; the liveness test turns
    // that stale top into INVALID_CONTEXT rather than a use of a dead context.
    if (stack.empty() || !S().contexts.count(stack.back()))
        return CUDA_ERROR_INVALID_CONTEXT;
    *ctx = stack.back();
    return CUDA_SUCCESS;
}

// Caller holds the mutex. Injection check plus a current context.
CUresult enter(const char* call, CUcontext* ctx) {
    CUresult r = checkInit(call);
    if (r != CUDA_SUCCESS)
        return r;
    // The context is looked up only after the injection check succeeds, so an injected failure is
    // reported even when no context is current.
    return currentContext(ctx);
}

// Caller holds the mutex. A stream usable from `ctx` (0 is the context's default stream).
CUresult checkStream(CUstream stream, CUcontext ctx) {
    // The null default stream and the legacy and per-thread handles are accepted without lookup;
    // they belong to every context.
    if (stream == nullptr || stream == CU_STREAM_LEGACY || stream == CU_STREAM_PER_THREAD)
        return CUDA_SUCCESS;
    // A destroyed stream has been erased from the set, and a stream made under another context
    // fails the ctx test; both give INVALID_HANDLE.
    if (!S().streams.count(stream) || stream->ctx != ctx)
        return CUDA_ERROR_INVALID_HANDLE;
    return CUDA_SUCCESS;
}

CUresult validDevice(CUdevice dev) {
    // Devices are indexed 0..size-1 in the order SoftCudaDevices::fromSettings returned them; with
    // two devices, 2 and -1 are both invalid.
    return (dev < 0 || dev >= static_cast<int>(S().devices.size())) ? CUDA_ERROR_INVALID_DEVICE
                                                                    : CUDA_SUCCESS;
}

// The preambles of the entry points: each takes the mutex and runs its checks in the driver's order, then
// `body` under the mutex.
template <typename Body>
CUresult whenInitialized(const char* call, Body body) {
    // The mutex is a plain std::mutex held across body, so a body must never call another entry
    // point of this file; qarnSoftShouldFail and the counters take their own separate lock while
    // this one is held.
    std::lock_guard<std::mutex> lock(S().mutex);
    CUresult r = checkInit(call);
    return r != CUDA_SUCCESS ? r : body();
}

// `body` gets the device `dev`, which must exist.
template <typename Body>
CUresult onDevice(const char* call, CUdevice dev, Body body) {
    return whenInitialized(call, [&] {
        // Device validation runs after the injection check, so a call with a bad device still
        // counts one use.
        CUresult r = validDevice(dev);
        return r != CUDA_SUCCESS ? r : body(S().devices[dev]);
    });
}

// `body` gets the live context current on this thread.
template <typename Body>
CUresult inContext(const char* call, Body body) {
    std::lock_guard<std::mutex> lock(S().mutex);
    CUcontext ctx = nullptr;
    // An injected failure wins over a missing context, and both stop before body runs.
    CUresult r = enter(call, &ctx);
    return r != CUDA_SUCCESS ? r : body(ctx);
}

// As inContext for the calls with a stream argument; only the asynchronous forms check theirs.
template <typename Body>
CUresult onStream(const char* call, CUstream stream, bool checkStreamArg, Body body) {
    return inContext(call, [&](CUcontext ctx) {
        // Synchronous copies and memsets pass false, so whatever stream value they carry is never
        // checked.
        CUresult r = checkStreamArg ? checkStream(stream, ctx) : CUDA_SUCCESS;
        return r != CUDA_SUCCESS ? r : body();
    });
}

// Limits and features every soft device reports alike, as a current board does.
const std::pair<CUdevice_attribute, int> kFixedAttributes[] = {
    {CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 1024},
    {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, 1024},
    {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y, 1024},
    {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z, 64},
    {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X, 2147483647},
    {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y, 65535},
    {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z, 65535},
    {CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, 49152},
    {CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY, 65536},
    {CU_DEVICE_ATTRIBUTE_WARP_SIZE, 32},
    {CU_DEVICE_ATTRIBUTE_MAX_PITCH, 2147483647},
    {CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK, 65536},
    {CU_DEVICE_ATTRIBUTE_CLOCK_RATE, 1500000},
    {CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT, 512},
    {CU_DEVICE_ATTRIBUTE_TEXTURE_PITCH_ALIGNMENT, 32},
    {CU_DEVICE_ATTRIBUTE_INTEGRATED, 0},
    {CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY, 1},
    {CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, CU_COMPUTEMODE_DEFAULT},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_WIDTH, 131072},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_HEIGHT, 65536},
    {CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS, 1},
    {CU_DEVICE_ATTRIBUTE_ECC_ENABLED, 0},
    {CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT, 2},
    {CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING, 1},
    {CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR, 1024},
};

// The driver's copy of a text into a caller's buffer: cut to fit, always terminated.
CUresult copyText(const std::string& text, char* out, int len) {
    // A null buffer or a length of zero or less is rejected before anything is written.
    if (!out || len <= 0)
        return CUDA_ERROR_INVALID_VALUE;
    // With len 5 and an 8-character text, strncpy copies the first 4 characters and the next line
    // terminates them; a shorter text is padded with zeros by strncpy.
    std::strncpy(out, text.c_str(), static_cast<size_t>(len) - 1);
    out[len - 1] = '\0';
    return CUDA_SUCCESS;
}

void countAlloc(const char* prefix, size_t bytes) {
    // Three counters per prefix: allocs and bytes only grow, while live_bytes is lowered again by
    // countFree, so a test can check that live_bytes is back to 0 after cleanup.
    qarnSoftCounterAdd((std::string(prefix) + ".allocs").c_str(), 1);
    qarnSoftCounterAdd((std::string(prefix) + ".bytes").c_str(), static_cast<int64_t>(bytes));
    qarnSoftCounterAdd((std::string(prefix) + ".live_bytes").c_str(), static_cast<int64_t>(bytes));
}

void countFree(const char* prefix, size_t bytes) {
    qarnSoftCounterAdd((std::string(prefix) + ".frees").c_str(), 1);
    qarnSoftCounterAdd((std::string(prefix) + ".live_bytes").c_str(), -static_cast<int64_t>(bytes));
}

size_t pitchAlignment() {
    // Read on every pitched allocation, so a test can change the alignment between calls; zero or
    // a negative value falls back to 512.
    int64_t a = qarnSoftSettingInt("QARN_SOFT_CUDA_PITCH_ALIGNMENT", 512);
    return a > 0 ? static_cast<size_t>(a) : 512;
}

// One side of a copy, resolved to a host address. Device sides must lie inside a live allocation.
struct Side {
    // Address of offset 0 of the side; resolve leaves the offset to be added by the caller.
    unsigned char* base;
    // Decides the direction name used by countCopy, not how the bytes are moved.
    bool device;
};

// offset and span describe the bytes the copy touches relative to the side's base; for device and
// unified sides the whole range must fall inside one live allocation.
CUresult resolve(CUmemorytype type, const void* host, CUdeviceptr dev, size_t offset, size_t span,
                 Side* out) {
    uintptr_t address = 0;
    switch (type) {
        // Host sides are taken on trust: no range check, only a null test.
        case CU_MEMORYTYPE_HOST:
            if (!host)
                return CUDA_ERROR_INVALID_VALUE;
            out->base = static_cast<unsigned char*>(const_cast<void*>(host));
            out->device = false;
            return CUDA_SUCCESS;
        case CU_MEMORYTYPE_DEVICE:
            address = static_cast<uintptr_t>(dev);
            break;
        // A unified address that lies in no allocation is treated as ordinary host memory, so
        // cuMemcpy works on both allocated and plain host pointers; only address 0 is refused.
        case CU_MEMORYTYPE_UNIFIED:
            address = static_cast<uintptr_t>(dev);
            if (!S().find(address + offset, span)) {
                if (!address)
                    return CUDA_ERROR_INVALID_VALUE;
                out->base = reinterpret_cast<unsigned char*>(address);
                out->device = false;
                return CUDA_SUCCESS;
            }
            break;
        default:
            return CUDA_ERROR_NOT_SUPPORTED;  // arrays are not imitated
    }
    // For a unified address found in the table the same lookup runs again here; a device address
    // outside every allocation, or whose range runs past its end, gives INVALID_VALUE.
    const SoftCudaState::Allocation* a = S().find(address + offset, span);
    if (!a)
        return CUDA_ERROR_INVALID_VALUE;
    out->base = reinterpret_cast<unsigned char*>(address);
    // Pinned host allocations count as host in the copy direction; device and internal (decoder or
    // encoder surface) allocations count as device.
    out->device = a->kind != SoftCudaState::Kind::Host;
    return CUDA_SUCCESS;
}

void countCopy(bool srcDevice, bool dstDevice, size_t bytes) {
    // Unified sides that resolved to plain host memory count as host, so a cuMemcpy between two
    // unallocated addresses is counted as htoh.
    const char* dir = srcDevice ? (dstDevice ? "dtod" : "dtoh") : (dstDevice ? "htod" : "htoh");
    std::string prefix = std::string("cuda.copy.") + dir;
    qarnSoftCounterAdd((prefix + ".count").c_str(), 1);
    qarnSoftCounterAdd((prefix + ".bytes").c_str(), static_cast<int64_t>(bytes));
}

CUresult copy2D(const char* call, const CUDA_MEMCPY2D* p, CUstream stream, bool checkStreamArg) {
    // The stream is checked inside onStream before p is looked at, so a bad stream on an async
    // call wins over a null descriptor.
    return onStream(call, stream, checkStreamArg, [&]() -> CUresult {
        if (!p)
            return CUDA_ERROR_INVALID_VALUE;
        // An empty copy succeeds before either side is resolved, so null or unallocated pointers
        // pass when nothing is moved.
        if (p->WidthInBytes == 0 || p->Height == 0)
            return CUDA_SUCCESS;
        // Pitches are checked only for multi-row copies; a single row needs no pitch, which lets
        // copyLinear leave both at zero.
        if ((p->Height > 1 && (p->srcPitch < p->WidthInBytes || p->dstPitch < p->WidthInBytes)))
            return CUDA_ERROR_INVALID_VALUE;
        size_t srcPitch = p->Height > 1 ? p->srcPitch : p->WidthInBytes;
        size_t dstPitch = p->Height > 1 ? p->dstPitch : p->WidthInBytes;
        // Example: srcY 2, srcPitch 1024, srcXInBytes 16 give srcOffset 2*1024+16 = 2064.
        size_t srcOffset = p->srcY * srcPitch + p->srcXInBytes;
        size_t dstOffset = p->dstY * dstPitch + p->dstXInBytes;
        // The span ends at the last byte of the last row, not a full pitch: Height 3, WidthInBytes
        // 1000, pitch 1024 give 2*1024+1000 = 3048 bytes.
        size_t srcSpan = (p->Height - 1) * srcPitch + p->WidthInBytes;
        size_t dstSpan = (p->Height - 1) * dstPitch + p->WidthInBytes;
        Side src{}, dst{};
        // The destination is resolved only when the source succeeded, so the source's error is the
        // one reported.
        CUresult r = resolve(p->srcMemoryType, p->srcHost, p->srcDevice, srcOffset, srcSpan, &src);
        if (r == CUDA_SUCCESS)
            r = resolve(p->dstMemoryType, p->dstHost, p->dstDevice, dstOffset, dstSpan, &dst);
        if (r != CUDA_SUCCESS)
            return r;
        // Rows are moved one at a time with memmove, so source and destination rows may overlap;
        // overlap across rows is taken in row order.
        for (size_t y = 0; y < p->Height; ++y)
            std::memmove(dst.base + dstOffset + y * dstPitch, src.base + srcOffset + y * srcPitch,
                         p->WidthInBytes);
        // Bytes counted are the payload, width times height, without the pitch padding.
        countCopy(src.device, dst.device, p->WidthInBytes * p->Height);
        return CUDA_SUCCESS;
    });
}

CUresult copyLinear(const char* call, CUmemorytype srcType, const void* srcHost, CUdeviceptr srcDev,
                    CUmemorytype dstType, void* dstHost, CUdeviceptr dstDev, size_t bytes, CUstream stream,
                    bool checkStreamArg) {
    // Zeroed first so every position field is 0 and both pitches are 0; copy2D ignores pitches for
    // a single row.
    CUDA_MEMCPY2D m;
    std::memset(&m, 0, sizeof(m));
    m.srcMemoryType = srcType;
    m.srcHost = srcHost;
    m.srcDevice = srcDev;
    m.dstMemoryType = dstType;
    m.dstHost = dstHost;
    m.dstDevice = dstDev;
    m.WidthInBytes = bytes;
    // One row of `bytes` bytes turns a linear copy into the 2D path, sharing its checks and
    // counters.
    m.Height = 1;
    return copy2D(call, &m, stream, checkStreamArg);
}

// Width is in elements of T and the pitch in bytes; the 1D forms pass height 1 and pitch 0, and
// the pitch is then replaced by the row's byte width.
template <typename T>
CUresult memset2D(const char* call, CUdeviceptr dst, size_t pitch, T value, size_t width, size_t height,
                  CUstream stream, bool checkStreamArg) {
    return onStream(call, stream, checkStreamArg, [&]() -> CUresult {
        if (width == 0 || height == 0)
            return CUDA_SUCCESS;
        // Example for T = unsigned short: width 20 needs a pitch of at least 40 bytes; with pitch
        // 64 and height 4 the checked span is 3*64+40 = 232 bytes.
        if (height > 1 && pitch < width * sizeof(T))
            return CUDA_ERROR_INVALID_VALUE;
        size_t rowPitch = height > 1 ? pitch : width * sizeof(T);
        // The target must lie wholly inside one allocation of any kind, and its start must be
        // aligned to the element size, so a 32-bit memset at an odd address fails.
        if (!S().find(static_cast<uintptr_t>(dst), (height - 1) * rowPitch + width * sizeof(T)) ||
            dst % sizeof(T) != 0)
            return CUDA_ERROR_INVALID_VALUE;
        for (size_t y = 0; y < height; ++y) {
            // Writes go straight through the device pointer, since soft device memory is host
            // memory; memsets update no counters.
            T* row = reinterpret_cast<T*>(static_cast<uintptr_t>(dst) + y * rowPitch);
            for (size_t x = 0; x < width; ++x)
                row[x] = value;
        }
        return CUDA_SUCCESS;
    });
}

CUresult createContext(CUcontext* pctx, unsigned int flags, CUdevice dev) {
    // All creation forms count their injected uses under the one name cuCtxCreate.
    return whenInitialized("cuCtxCreate", [&] {
        if (!pctx)
            return CUDA_ERROR_INVALID_VALUE;
        CUresult r = validDevice(dev);
        if (r != CUDA_SUCCESS)
            return r;
        // flags are stored as given and not validated here.
        CUcontext ctx = new CUctx_st{dev, flags};
        S().contexts.insert(ctx);
        // The new context is pushed onto this thread's stack, so it becomes current at once, on
        // top of whatever was current before.
        SoftCudaState::threadStack().push_back(ctx);
        qarnSoftCounterAdd("cuda.ctx.created", 1);
        *pctx = ctx;
        return CUDA_SUCCESS;
    });
}

CUresult destroyContext(CUcontext ctx) {
    return whenInitialized("cuCtxDestroy", [&]() -> CUresult {
        // A context already destroyed is no longer in the set, so a second destroy gives
        // INVALID_CONTEXT.
        if (!ctx || !S().contexts.count(ctx))
            return CUDA_ERROR_INVALID_CONTEXT;
        // The driver releases what the context still owns.
        for (auto it = S().allocations.begin(); it != S().allocations.end();) {
            // The successor is taken before release, which may remove the element it points at
            // from the table.
            auto next = std::next(it);
            // Only device allocations go with the context; pinned host and internal allocations
            // made under it stay in the table.
            if (it->second.ctx == ctx && it->second.kind == SoftCudaState::Kind::Device) {
                qarnSoftCounterAdd("cuda.mem.released_with_context", 1);
                S().release(it->first);
            }
            it = next;
        }
        for (auto it = S().streams.begin(); it != S().streams.end();) {
            auto next = std::next(it);
            // Streams of the context are dropped from the set only; their handle memory is kept,
            // so later use of them gives INVALID_HANDLE.
            if ((*it)->ctx == ctx)
                S().streams.erase(it);
            it = next;
        }
        S().contexts.erase(ctx);
        auto& stack = SoftCudaState::threadStack();
        // Only this thread's stack is popped, and only when the context is on top; elsewhere it is
        // left in place and caught by currentContext.
        if (!stack.empty() && stack.back() == ctx)
            stack.pop_back();
        // The handle's memory is kept so that a stale handle (perhaps still on another thread's stack) can
        // never name a newer context or stream.
        qarnSoftCounterAdd("cuda.ctx.destroyed", 1);
        return CUDA_SUCCESS;
    });
}

CUresult pushContext(CUcontext ctx) {
    return whenInitialized("cuCtxPushCurrent", [&]() -> CUresult {
        // Only a live context may be pushed; the same context may be pushed more than once.
        if (!ctx || !S().contexts.count(ctx))
            return CUDA_ERROR_INVALID_CONTEXT;
        SoftCudaState::threadStack().push_back(ctx);
        return CUDA_SUCCESS;
    });
}

CUresult popContext(CUcontext* pctx) {
    return whenInitialized("cuCtxPopCurrent", [&]() -> CUresult {
        auto& stack = SoftCudaState::threadStack();
        // Popping an empty stack fails; a context destroyed meanwhile can still be popped and
        // returned, since liveness is not checked here.
        if (stack.empty())
            return CUDA_ERROR_INVALID_CONTEXT;
        // pctx is optional: null pops without reporting the context.
        if (pctx)
            *pctx = stack.back();
        stack.pop_back();
        return CUDA_SUCCESS;
    });
}

CUresult destroyStream(CUstream stream) {
    return whenInitialized("cuStreamDestroy", [&]() -> CUresult {
        if (!stream || !S().streams.count(stream))
            return CUDA_ERROR_INVALID_HANDLE;
        // Removal from the set is all that is needed for later checkStream calls to refuse the
        // handle.
        S().streams.erase(stream);  // not freed, like a destroyed context's handle
        qarnSoftCounterAdd("cuda.stream.destroyed", 1);
        return CUDA_SUCCESS;
    });
}

}  // namespace

// ---- initialisation and devices

QARN_CU_API cuInit(unsigned int Flags) {
    // cuInit takes the lock itself because it cannot use whenInitialized, which would refuse it
    // before initialisation.
    std::lock_guard<std::mutex> lock(S().mutex);
    int code = 0;
    // Injection is checked first, even before the flags and even when already initialised, so
    // every cuInit call counts a use.
    if (qarnSoftShouldFail("cuInit", &code))
        return static_cast<CUresult>(code);
    if (Flags != 0)
        return CUDA_ERROR_INVALID_VALUE;
    // Repeated calls after success change nothing, so devices and used memory are read from the
    // settings only once.
    if (S().initialized)
        return CUDA_SUCCESS;
    S().devices = SoftCudaDevices::fromSettings();
    // With no devices the library stays uninitialised, so a later cuInit tries the settings again.
    if (S().devices.empty())
        return CUDA_ERROR_NO_DEVICE;
    // One used-memory total per device, all starting at 0; cuMemGetInfo subtracts them from the
    // device's total.
    S().usedMemory.assign(S().devices.size(), 0);
    S().initialized = true;
    return CUDA_SUCCESS;
}

QARN_CU_API cuDriverGetVersion(int* driverVersion) {
    // No lock, no initialisation check and no injection; the version comes from a setting read on
    // every call, with the header's CUDA_VERSION as default.
    if (!driverVersion)
        return CUDA_ERROR_INVALID_VALUE;
    *driverVersion = static_cast<int>(qarnSoftSettingInt("QARN_SOFT_CUDA_DRIVER_VERSION", CUDA_VERSION));
    return CUDA_SUCCESS;
}

QARN_CU_API cuDeviceGetCount(int* count) {
    return whenInitialized("cuDeviceGetCount", [&]() -> CUresult {
        if (!count)
            return CUDA_ERROR_INVALID_VALUE;
        *count = static_cast<int>(S().devices.size());
        return CUDA_SUCCESS;
    });
}

QARN_CU_API cuDeviceGet(CUdevice* device, int ordinal) {
    return whenInitialized("cuDeviceGet", [&]() -> CUresult {
        if (!device)
            return CUDA_ERROR_INVALID_VALUE;
        // The ordinal is returned unchanged as the device handle, so handles and indices into the
        // device list are the same numbers.
        CUresult r = validDevice(ordinal);
        if (r != CUDA_SUCCESS)
            return r;
        *device = ordinal;
        return CUDA_SUCCESS;
    });
}

QARN_CU_API cuDeviceGetByPCIBusId(CUdevice* dev, const char* pciBusId) {
    return whenInitialized("cuDeviceGetByPCIBusId", [&]() -> CUresult {
        int domain = 0, bus = 0, device = 0, function = 0;
        // A text that SoftCudaDevices::parseBusId refuses gives INVALID_VALUE, while a well-formed
        // id that matches no device gives INVALID_DEVICE.
        if (!dev || !pciBusId || !SoftCudaDevices::parseBusId(pciBusId, &domain, &bus, &device, &function))
            return CUDA_ERROR_INVALID_VALUE;
        // The first device in list order whose four PCI fields all match is returned.
        for (size_t i = 0; i < S().devices.size(); ++i) {
            const SoftCudaDevice& d = S().devices[i];
            if (d.domain == domain && d.bus == bus && d.device == device && d.function == function) {
                *dev = static_cast<CUdevice>(i);
                return CUDA_SUCCESS;
            }
        }
        return CUDA_ERROR_INVALID_DEVICE;
    });
}

QARN_CU_API cuDeviceGetName(char* name, int len, CUdevice dev) {
    return onDevice("cuDeviceGetName", dev,
                    [&](const SoftCudaDevice& d) { return copyText(d.name, name, len); });
}

QARN_CU_API cuDeviceGetPCIBusId(char* pciBusId, int len, CUdevice dev) {
    return onDevice("cuDeviceGetPCIBusId", dev, [&](const SoftCudaDevice& d) {
        // The text is rebuilt from the device's fields on each call and cut to the caller's length
        // by copyText.
        return copyText(SoftCudaDevices::busIdText(d), pciBusId, len);
    });
}

QARN_CU_API cuDeviceTotalMem_v2(size_t* bytes, CUdevice dev) {
    // Counted under the plain name, so injections written as cuDeviceTotalMem or
    // cuDeviceTotalMem_v2 both apply.
    return onDevice("cuDeviceTotalMem", dev, [&](const SoftCudaDevice& d) -> CUresult {
        if (!bytes)
            return CUDA_ERROR_INVALID_VALUE;
        *bytes = d.totalMemory;
        return CUDA_SUCCESS;
    });
}

QARN_CU_API cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
    return onDevice("cuDeviceGetAttribute", dev, [&](const SoftCudaDevice& d) -> CUresult {
        if (!pi)
            return CUDA_ERROR_INVALID_VALUE;
        // Per-device values are answered first; the PCI device attribute returns the device field
        // of the bus id.
        switch (attrib) {
            case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT:
                *pi = d.multiProcessors;
                return CUDA_SUCCESS;
            case CU_DEVICE_ATTRIBUTE_PCI_BUS_ID:
                *pi = d.bus;
                return CUDA_SUCCESS;
            case CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID:
                *pi = d.device;
                return CUDA_SUCCESS;
            case CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID:
                *pi = d.domain;
                return CUDA_SUCCESS;
            case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR:
                *pi = d.ccMajor;
                return CUDA_SUCCESS;
            case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR:
                *pi = d.ccMinor;
                return CUDA_SUCCESS;
            default:
                break;
        }
        // Anything neither per-device nor in kFixedAttributes fails with INVALID_VALUE rather than
        // returning a default.
        for (const auto& fixed : kFixedAttributes) {
            if (fixed.first == attrib) {
                *pi = fixed.second;
                return CUDA_SUCCESS;
            }
        }
        return CUDA_ERROR_INVALID_VALUE;
    });
}

// ---- contexts

QARN_CU_API cuCtxCreate_v4(CUcontext* pctx, CUctxCreateParams* ctxCreateParams, unsigned int flags,
                           CUdevice dev) {
    // These parameters are refused before the preamble runs, so such a call counts no injection
    // use and does not need cuInit.
    if (ctxCreateParams && (ctxCreateParams->numExecAffinityParams > 0 || ctxCreateParams->cigParams))
        return CUDA_ERROR_NOT_SUPPORTED;
    return createContext(pctx, flags, dev);
}

// Older headers map cuCtxCreate to these three-argument forms.
QARN_CU_API cuCtxCreate_v2(CUcontext* pctx, unsigned int flags, CUdevice dev) {
    return createContext(pctx, flags, dev);
}

QARN_CU_API cuCtxCreate(CUcontext* pctx, unsigned int flags, CUdevice dev) {
    return createContext(pctx, flags, dev);
}

QARN_CU_API cuCtxDestroy_v2(CUcontext ctx) {
    return destroyContext(ctx);
}

QARN_CU_API cuCtxDestroy(CUcontext ctx) {
    return destroyContext(ctx);
}

QARN_CU_API cuCtxPushCurrent_v2(CUcontext ctx) {
    return pushContext(ctx);
}

QARN_CU_API cuCtxPushCurrent(CUcontext ctx) {
    return pushContext(ctx);
}

QARN_CU_API cuCtxPopCurrent_v2(CUcontext* pctx) {
    return popContext(pctx);
}

QARN_CU_API cuCtxPopCurrent(CUcontext* pctx) {
    return popContext(pctx);
}

QARN_CU_API cuCtxGetCurrent(CUcontext* pctx) {
    return whenInitialized("cuCtxGetCurrent", [&]() -> CUresult {
        if (!pctx)
            return CUDA_ERROR_INVALID_VALUE;
        // An empty stack reports a null context with success, not an error.
        auto& stack = SoftCudaState::threadStack();
        *pctx = stack.empty() ? nullptr : stack.back();
        return CUDA_SUCCESS;
    });
}

QARN_CU_API cuCtxSetCurrent(CUcontext ctx) {
    return whenInitialized("cuCtxSetCurrent", [&]() -> CUresult {
        auto& stack = SoftCudaState::threadStack();
        // A null context pops the current one, so the context that was below it, if any, becomes
        // current again.
        if (!ctx) {
            if (!stack.empty())
                stack.pop_back();
            return CUDA_SUCCESS;
        }
        if (!S().contexts.count(ctx))
            return CUDA_ERROR_INVALID_CONTEXT;
        // A live context replaces the top entry instead of being pushed, so the stack never grows
        // through this call.
        if (stack.empty())
            stack.push_back(ctx);
        else
            stack.back() = ctx;
        return CUDA_SUCCESS;
    });
}

QARN_CU_API cuCtxGetDevice(CUdevice* device) {
    return inContext("cuCtxGetDevice", [&](CUcontext ctx) -> CUresult {
        if (!device)
            return CUDA_ERROR_INVALID_VALUE;
        *device = ctx->device;
        return CUDA_SUCCESS;
    });
}

QARN_CU_API cuCtxSynchronize(void) {
    std::lock_guard<std::mutex> lock(S().mutex);
    CUcontext ctx = nullptr;
    // Copies never wait, so synchronising only checks initialisation, injection and a live current
    // context.
    return enter("cuCtxSynchronize", &ctx);
}

// ---- streams

QARN_CU_API cuStreamCreate(CUstream* phStream, unsigned int Flags) {
    return inContext("cuStreamCreate", [&](CUcontext ctx) -> CUresult {
        // Only the non-blocking flag may be set; any other bit gives INVALID_VALUE.
        if (!phStream || (Flags & ~static_cast<unsigned int>(CU_STREAM_NON_BLOCKING)) != 0)
            return CUDA_ERROR_INVALID_VALUE;
        // The stream belongs to the current context, so checkStream later refuses it under any
        // other context.
        CUstream s = new CUstream_st{ctx, Flags};
        S().streams.insert(s);
        qarnSoftCounterAdd("cuda.stream.created", 1);
        *phStream = s;
        return CUDA_SUCCESS;
    });
}

QARN_CU_API cuStreamDestroy_v2(CUstream hStream) {
    return destroyStream(hStream);
}

QARN_CU_API cuStreamDestroy(CUstream hStream) {
    return destroyStream(hStream);
}

QARN_CU_API cuStreamSynchronize(CUstream hStream) {
    // Streams are always idle, so synchronising and querying only validate the handle; a valid one
    // always gives success.
    return inContext("cuStreamSynchronize",
                     [&](CUcontext ctx) -> CUresult { return checkStream(hStream, ctx); });
}

QARN_CU_API cuStreamQuery(CUstream hStream) {
    return inContext("cuStreamQuery", [&](CUcontext ctx) -> CUresult { return checkStream(hStream, ctx); });
}

// ---- memory

QARN_CU_API cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
    return inContext("cuMemAlloc", [&](CUcontext ctx) -> CUresult {
        if (!dptr || bytesize == 0)
            return CUDA_ERROR_INVALID_VALUE;
        // The size is charged to the current context's device; the context is recorded so that
        // destroying it releases this memory.
        void* p = S().allocate(bytesize, ctx, ctx->device, SoftCudaState::Kind::Device);
        // A null result from allocate is reported as OUT_OF_MEMORY.
        if (!p)
            return CUDA_ERROR_OUT_OF_MEMORY;
        countAlloc("cuda.mem", bytesize);
        *dptr = reinterpret_cast<CUdeviceptr>(p);
        return CUDA_SUCCESS;
    });
}

QARN_CU_API cuMemAllocPitch_v2(CUdeviceptr* dptr, size_t* pPitch, size_t WidthInBytes, size_t Height,
                               unsigned int ElementSizeBytes) {
    return inContext("cuMemAllocPitch", [&](CUcontext ctx) -> CUresult {
        // The element size must be 4, 8 or 16 bytes even though it does not affect the pitch
        // chosen.
        if (!dptr || !pPitch || WidthInBytes == 0 || Height == 0 ||
            (ElementSizeBytes != 4 && ElementSizeBytes != 8 && ElementSizeBytes != 16))
            return CUDA_ERROR_INVALID_VALUE;
        size_t align = pitchAlignment();
        // The width is rounded up to the alignment: width 1000 with the default 512 gives
        // (1000+511)/512*512 = 1024, so Height 3 allocates 3072 bytes.
        size_t pitch = (WidthInBytes + align - 1) / align * align;
        void* p = S().allocate(pitch * Height, ctx, ctx->device, SoftCudaState::Kind::Device);
        if (!p)
            return CUDA_ERROR_OUT_OF_MEMORY;
        countAlloc("cuda.mem", pitch * Height);
        *dptr = reinterpret_cast<CUdeviceptr>(p);
        *pPitch = pitch;
        return CUDA_SUCCESS;
    });
}

QARN_CU_API cuMemFree_v2(CUdeviceptr dptr) {
    return inContext("cuMemFree", [&](CUcontext) -> CUresult {
        // Freeing 0 succeeds, after the initialisation, injection and context checks.
        if (dptr == 0)
            return CUDA_SUCCESS;
        // The lookup is by exact start address, so an address inside an allocation, or a host or
        // internal allocation, is refused; the current context need not be the one that allocated
        // it.
        auto it = S().allocations.find(static_cast<uintptr_t>(dptr));
        if (it == S().allocations.end() || it->second.kind != SoftCudaState::Kind::Device)
            return CUDA_ERROR_INVALID_VALUE;
        countFree("cuda.mem", it->second.size);
        S().release(it->first);
        return CUDA_SUCCESS;
    });
}

QARN_CU_API cuMemGetInfo_v2(size_t* free, size_t* total) {
    return inContext("cuMemGetInfo", [&](CUcontext ctx) -> CUresult {
        if (!free || !total)
            return CUDA_ERROR_INVALID_VALUE;
        *total = S().devices[ctx->device].totalMemory;
        *free = *total - S().usedMemory[ctx->device];
        return CUDA_SUCCESS;
    });
}

QARN_CU_API cuMemAllocHost_v2(void** pp, size_t bytesize) {
    return inContext("cuMemAllocHost", [&](CUcontext ctx) -> CUresult {
        if (!pp || bytesize == 0)
            return CUDA_ERROR_INVALID_VALUE;
        // Pinned host memory is charged to the device of the current context like a device
        // allocation.
        void* p = S().allocate(bytesize, ctx, ctx->device, SoftCudaState::Kind::Host);
        if (!p)
            return CUDA_ERROR_OUT_OF_MEMORY;
        countAlloc("cuda.host", bytesize);
        *pp = p;
        return CUDA_SUCCESS;
    });
}

QARN_CU_API cuMemFreeHost(void* p) {
    return inContext("cuMemFreeHost", [&](CUcontext) -> CUresult {
        auto it = S().allocations.find(reinterpret_cast<uintptr_t>(p));
        // A null pointer is refused here, unlike cuMemFree; only the start of a pinned host
        // allocation is accepted.
        if (!p || it == S().allocations.end() || it->second.kind != SoftCudaState::Kind::Host)
            return CUDA_ERROR_INVALID_VALUE;
        countFree("cuda.host", it->second.size);
        S().release(it->first);
        return CUDA_SUCCESS;
    });
}

// ---- copies

QARN_CU_API cuMemcpy2D_v2(const CUDA_MEMCPY2D* pCopy) {
    // Synchronous forms pass the null stream and skip the stream check; the copy runs at once
    // either way.
    return copy2D("cuMemcpy2D", pCopy, nullptr, false);
}

QARN_CU_API cuMemcpy2DUnaligned_v2(const CUDA_MEMCPY2D* pCopy) {
    return copy2D("cuMemcpy2DUnaligned", pCopy, nullptr, false);
}

QARN_CU_API cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D* pCopy, CUstream hStream) {
    return copy2D("cuMemcpy2DAsync", pCopy, hStream, true);
}

QARN_CU_API cuMemcpyHtoD_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount) {
    return copyLinear("cuMemcpyHtoD", CU_MEMORYTYPE_HOST, srcHost, 0, CU_MEMORYTYPE_DEVICE, nullptr,
                      dstDevice, ByteCount, nullptr, false);
}

QARN_CU_API cuMemcpyDtoH_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount) {
    return copyLinear("cuMemcpyDtoH", CU_MEMORYTYPE_DEVICE, nullptr, srcDevice, CU_MEMORYTYPE_HOST, dstHost,
                      0, ByteCount, nullptr, false);
}

QARN_CU_API cuMemcpyDtoD_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount) {
    return copyLinear("cuMemcpyDtoD", CU_MEMORYTYPE_DEVICE, nullptr, srcDevice, CU_MEMORYTYPE_DEVICE, nullptr,
                      dstDevice, ByteCount, nullptr, false);
}

QARN_CU_API cuMemcpyHtoDAsync_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount,
                                 CUstream hStream) {
    return copyLinear("cuMemcpyHtoDAsync", CU_MEMORYTYPE_HOST, srcHost, 0, CU_MEMORYTYPE_DEVICE, nullptr,
                      dstDevice, ByteCount, hStream, true);
}

QARN_CU_API cuMemcpyDtoHAsync_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount, CUstream hStream) {
    return copyLinear("cuMemcpyDtoHAsync", CU_MEMORYTYPE_DEVICE, nullptr, srcDevice, CU_MEMORYTYPE_HOST,
                      dstHost, 0, ByteCount, hStream, true);
}

QARN_CU_API cuMemcpyDtoDAsync_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount,
                                 CUstream hStream) {
    return copyLinear("cuMemcpyDtoDAsync", CU_MEMORYTYPE_DEVICE, nullptr, srcDevice, CU_MEMORYTYPE_DEVICE,
                      nullptr, dstDevice, ByteCount, hStream, true);
}

QARN_CU_API cuMemcpy(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount) {
    // Both sides are unified, so each may be a soft allocation or plain host memory, as resolve
    // decides.
    return copyLinear("cuMemcpy", CU_MEMORYTYPE_UNIFIED, nullptr, src, CU_MEMORYTYPE_UNIFIED, nullptr, dst,
                      ByteCount, nullptr, false);
}

QARN_CU_API cuMemcpyAsync(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount, CUstream hStream) {
    return copyLinear("cuMemcpyAsync", CU_MEMORYTYPE_UNIFIED, nullptr, src, CU_MEMORYTYPE_UNIFIED, nullptr,
                      dst, ByteCount, hStream, true);
}

// ---- memset

QARN_CU_API cuMemsetD8_v2(CUdeviceptr dstDevice, unsigned char uc, size_t N) {
    // N counts elements; height 1 and pitch 0 make these the single-row case of memset2D.
    return memset2D<unsigned char>("cuMemsetD8", dstDevice, 0, uc, N, 1, nullptr, false);
}

QARN_CU_API cuMemsetD16_v2(CUdeviceptr dstDevice, unsigned short us, size_t N) {
    return memset2D<unsigned short>("cuMemsetD16", dstDevice, 0, us, N, 1, nullptr, false);
}

QARN_CU_API cuMemsetD32_v2(CUdeviceptr dstDevice, unsigned int ui, size_t N) {
    return memset2D<unsigned int>("cuMemsetD32", dstDevice, 0, ui, N, 1, nullptr, false);
}

QARN_CU_API cuMemsetD2D8_v2(CUdeviceptr dstDevice, size_t dstPitch, unsigned char uc, size_t Width,
                            size_t Height) {
    return memset2D<unsigned char>("cuMemsetD2D8", dstDevice, dstPitch, uc, Width, Height, nullptr, false);
}

QARN_CU_API cuMemsetD2D16_v2(CUdeviceptr dstDevice, size_t dstPitch, unsigned short us, size_t Width,
                             size_t Height) {
    return memset2D<unsigned short>("cuMemsetD2D16", dstDevice, dstPitch, us, Width, Height, nullptr, false);
}

QARN_CU_API cuMemsetD2D32_v2(CUdeviceptr dstDevice, size_t dstPitch, unsigned int ui, size_t Width,
                             size_t Height) {
    return memset2D<unsigned int>("cuMemsetD2D32", dstDevice, dstPitch, ui, Width, Height, nullptr, false);
}

QARN_CU_API cuMemsetD8Async(CUdeviceptr dstDevice, unsigned char uc, size_t N, CUstream hStream) {
    return memset2D<unsigned char>("cuMemsetD8Async", dstDevice, 0, uc, N, 1, hStream, true);
}

QARN_CU_API cuMemsetD2D8Async(CUdeviceptr dstDevice, size_t dstPitch, unsigned char uc, size_t Width,
                              size_t Height, CUstream hStream) {
    return memset2D<unsigned char>("cuMemsetD2D8Async", dstDevice, dstPitch, uc, Width, Height, hStream,
                                   true);
}

// ---- for the other soft libraries: device memory that the driver itself owns (decoder and encoder
// surfaces). It counts against the device's memory and is valid in copies, but is not an application
// allocation: no injection, no cuda.mem counters.

extern "C" __attribute__((visibility("default"))) void* qarnSoftCudaInternalAlloc(size_t bytes) {
    // No injection use is counted, but the library must be initialised and a context current on
    // this thread, else null is returned.
    std::lock_guard<std::mutex> lock(S().mutex);
    CUcontext ctx = nullptr;
    if (!S().initialized || currentContext(&ctx) != CUDA_SUCCESS)
        return nullptr;
    // Internal memory is charged to the device like application memory, so it lowers the free
    // value of cuMemGetInfo.
    return S().allocate(bytes, ctx, ctx->device, SoftCudaState::Kind::Internal);
}

extern "C" __attribute__((visibility("default"))) void qarnSoftCudaInternalFree(void* p) {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Unknown pointers and allocations of other kinds are ignored without error; only the start of
    // an internal allocation is released.
    auto it = S().allocations.find(reinterpret_cast<uintptr_t>(p));
    if (it != S().allocations.end() && it->second.kind == SoftCudaState::Kind::Internal)
        S().release(it->first);
}
