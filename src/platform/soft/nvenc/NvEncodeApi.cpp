// The two exports of the soft libnvidia-encode.so.1 and the function list they hand out. Every entry point
// counts its use for failure injection (QARN_SOFT_FAIL with the entry's published name) before doing
// anything, and checks the session handle against the live sessions.
#include <mutex>
#include <set>

#include <nvEncodeAPI.h>

#include "QarnSoftNv.h"
#include "SoftNvEncSession.h"
#include "SoftNvEncVersion.h"

using softnvenc::SoftNvEncSession;

// Only the two NvEncodeAPI exports below carry this; everything else sits in the anonymous
// namespace and is reached through the function list.
#define QARN_NVENC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex gSessionsMutex;
// Every session pointer handed out by openEncodeSessionEx and not yet destroyed; a handle outside
// this set gets NV_ENC_ERR_INVALID_PTR and is never dereferenced.
std::set<void*> gSessions;  // guarded by gSessionsMutex

// Default: the interface 12.1 the newer plug-in is built for.
uint32_t maxSupportedVersion() {
    // The version is packed as major << 4 | minor, so the default (12 << 4) | 1 is 193; the
    // setting overrides it, and every interface check compares against it.
    return static_cast<uint32_t>(qarnSoftSettingInt("QARN_SOFT_NVENC_MAX_VERSION", (12 << 4) | 1));
}

// True when the failure setting picks this call; the configured code is then handed back as the
// NVENC status unchanged.
bool injected(const char* call, NVENCSTATUS* status) {
    int code = 0;
    if (!qarnSoftShouldFail(call, &code))
        return false;
    *status = static_cast<NVENCSTATUS>(code);
    return true;
}

bool interfaceSupported(uint32_t version) {
    return softnvenc::interfaceLevel(version) <= maxSupportedVersion();
}

SoftNvEncSession* session(void* encoder) {
    std::lock_guard<std::mutex> lock(gSessionsMutex);
    // The handle is cast only after the membership test, under the same mutex that open and
    // destroy take.
    return gSessions.count(encoder) ? static_cast<SoftNvEncSession*>(encoder) : nullptr;
}

// An entry point on a session: the injection check under its published name, then the handle check.
template <typename Call>
NVENCSTATUS onSession(const char* name, void* encoder, Call call) {
    NVENCSTATUS status;
    if (injected(name, &status))
        return status;
    SoftNvEncSession* s = session(encoder);
    return s ? call(*s) : NV_ENC_ERR_INVALID_PTR;
}

// Fills a list entry that does nothing but call the session method of the same meaning; the entry's
// field name is its published name.
#define QARN_NVENC_FORWARD(list, entry, method)                                                    \
    (list)->entry = [](void* encoder, auto... args) {                                              \
        return onSession(#entry, encoder, [&](SoftNvEncSession& s) { return s.method(args...); }); \
    }

// Checks run in this order: injection, null pointers, struct and interface version, device type,
// device pointer, then the session limit; the first failure decides the status.
NVENCSTATUS NVENCAPI openEncodeSessionEx(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** encoder) {
    NVENCSTATUS status;
    if (injected("nvEncOpenEncodeSessionEx", &status))
        return status;
    if (!p || !encoder)
        return NV_ENC_ERR_INVALID_PTR;
    if (!softnvenc::versionOk(p->version, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER) ||
        !interfaceSupported(p->apiVersion))
        return NV_ENC_ERR_INVALID_VERSION;
    if (p->deviceType != NV_ENC_DEVICE_TYPE_CUDA)
        return NV_ENC_ERR_UNSUPPORTED_DEVICE;
    if (!p->device)
        return NV_ENC_ERR_INVALID_DEVICE;
    // The lock covers both the count check and the insert, so two concurrent opens cannot both
    // slip under the limit.
    std::lock_guard<std::mutex> lock(gSessionsMutex);
    // Consumer boards limit concurrent sessions; the driver then answers "out of memory".
    const int64_t limit = qarnSoftSettingInt("QARN_SOFT_NVENC_MAX_SESSIONS", 0);
    if (limit > 0 && static_cast<int64_t>(gSessions.size()) >= limit)
        return NV_ENC_ERR_OUT_OF_MEMORY;
    // The session object's address is the opaque handle the caller gets back.
    auto* s = new SoftNvEncSession(p->device, p->apiVersion);
    gSessions.insert(s);
    *encoder = s;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI getEncodePresetConfig(void* encoder, GUID codec, GUID preset,
                                           NV_ENC_PRESET_CONFIG* config) {
    return onSession("nvEncGetEncodePresetConfig", encoder, [&](SoftNvEncSession& s) {
        // The non-Ex query passes false and an undefined tuning, so the session can tell which
        // entry point was used.
        return s.getPresetConfig(codec, preset, false, NV_ENC_TUNING_INFO_UNDEFINED, config);
    });
}

NVENCSTATUS NVENCAPI getEncodePresetConfigEx(void* encoder, GUID codec, GUID preset,
                                             NV_ENC_TUNING_INFO tuning, NV_ENC_PRESET_CONFIG* config) {
    return onSession("nvEncGetEncodePresetConfigEx", encoder, [&](SoftNvEncSession& s) {
        // Sessions opened with an older interface answer the Ex query as unimplemented instead of
        // forwarding it.
        if (s.olderInterface())
            return NV_ENC_ERR_UNIMPLEMENTED;
        return s.getPresetConfig(codec, preset, true, tuning, config);
    });
}

NVENCSTATUS NVENCAPI destroyEncoder(void* encoder) {
    NVENCSTATUS status;
    if (injected("nvEncDestroyEncoder", &status))
        return status;
    {
        std::lock_guard<std::mutex> lock(gSessionsMutex);
        // Removing the handle first makes later calls with it fail the handle check; destroying
        // the same handle twice returns NV_ENC_ERR_INVALID_PTR.
        if (!gSessions.erase(encoder))
            return NV_ENC_ERR_INVALID_PTR;
    }
    // The delete runs after the mutex is released; only the thread that erased the handle reaches
    // it.
    delete static_cast<SoftNvEncSession*>(encoder);
    return NV_ENC_SUCCESS;
}

const char* NVENCAPI getLastErrorString(void*) {
    return "";
}

}  // namespace

QARN_NVENC_EXPORT NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
    NVENCSTATUS status;
    if (injected("NvEncodeAPIGetMaxSupportedVersion", &status))
        return status;
    if (!version)
        return NV_ENC_ERR_INVALID_PTR;
    *version = maxSupportedVersion();
    return NV_ENC_SUCCESS;
}

QARN_NVENC_EXPORT NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    NVENCSTATUS status;
    if (injected("NvEncodeAPICreateInstance", &status))
        return status;
    if (!list)
        return NV_ENC_ERR_INVALID_PTR;
    // The list's own version field is checked twice: as a struct version and as an interface level
    // against the supported maximum.
    if (!softnvenc::versionOk(list->version, NV_ENCODE_API_FUNCTION_LIST_VER) ||
        !interfaceSupported(list->version))
        return NV_ENC_ERR_INVALID_VERSION;
    // Entries set directly need more than forwarding (open, destroy, the two preset queries, the
    // error string); the rest go through QARN_NVENC_FORWARD and get the injection and handle
    // checks under their field name.
    list->nvEncOpenEncodeSessionEx = openEncodeSessionEx;
    QARN_NVENC_FORWARD(list, nvEncGetEncodeCaps, getEncodeCaps);
    list->nvEncGetEncodePresetConfig = getEncodePresetConfig;
    list->nvEncGetEncodePresetConfigEx = getEncodePresetConfigEx;
    QARN_NVENC_FORWARD(list, nvEncInitializeEncoder, initialize);
    QARN_NVENC_FORWARD(list, nvEncCreateBitstreamBuffer, createBitstreamBuffer);
    QARN_NVENC_FORWARD(list, nvEncDestroyBitstreamBuffer, destroyBitstreamBuffer);
    QARN_NVENC_FORWARD(list, nvEncEncodePicture, encodePicture);
    QARN_NVENC_FORWARD(list, nvEncLockBitstream, lockBitstream);
    QARN_NVENC_FORWARD(list, nvEncUnlockBitstream, unlockBitstream);
    QARN_NVENC_FORWARD(list, nvEncGetSequenceParams, getSequenceParams);
    QARN_NVENC_FORWARD(list, nvEncMapInputResource, mapInputResource);
    QARN_NVENC_FORWARD(list, nvEncUnmapInputResource, unmapInputResource);
    list->nvEncDestroyEncoder = destroyEncoder;
    QARN_NVENC_FORWARD(list, nvEncRegisterResource, registerResource);
    QARN_NVENC_FORWARD(list, nvEncUnregisterResource, unregisterResource);
    QARN_NVENC_FORWARD(list, nvEncSetIOCudaStreams, setIOCudaStreams);
    list->nvEncGetLastErrorString = getLastErrorString;
    return NV_ENC_SUCCESS;
}
