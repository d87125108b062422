// The two exports of the soft libnvidia-encode.so.1 and the function list they hand out. Every entry point
// counts its use for failure injection (QARN_SOFT_FAIL with the entry's published name) before doing
// anything, and checks the session handle against the live sessions.
#include <mutex>
#include <set>

#include <nvEncodeAPI.h>

#include "QarnSoftNv.h"
#include "SoftNvEncSession.h"

using softnvenc::SoftNvEncSession;

#define QARN_NVENC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex gSessionsMutex;
std::set<void*> gSessions;  // guarded by gSessionsMutex

// Default: the interface 12.1 the newer plug-in is built for.
uint32_t maxSupportedVersion() {
    return static_cast<uint32_t>(qarnSoftSettingInt("QARN_SOFT_NVENC_MAX_VERSION", (12 << 4) | 1));
}

bool injected(const char* call, NVENCSTATUS* status) {
    int code = 0;
    if (!qarnSoftShouldFail(call, &code))
        return false;
    *status = static_cast<NVENCSTATUS>(code);
    return true;
}

SoftNvEncSession* session(void* encoder) {
    std::lock_guard<std::mutex> lock(gSessionsMutex);
    return gSessions.count(encoder) ? static_cast<SoftNvEncSession*>(encoder) : nullptr;
}

#define QARN_NVENC_ENTRY(name)           \
    NVENCSTATUS injectedStatus;          \
    if (injected(name, &injectedStatus)) \
        return injectedStatus;

#define QARN_NVENC_SESSION(encoder)         \
    SoftNvEncSession* s = session(encoder); \
    if (!s)                                 \
        return NV_ENC_ERR_INVALID_PTR;

NVENCSTATUS NVENCAPI openEncodeSessionEx(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** encoder) {
    QARN_NVENC_ENTRY("nvEncOpenEncodeSessionEx");
    if (!p || !encoder)
        return NV_ENC_ERR_INVALID_PTR;
    if ((p->version & 0xF0FF0000u) != (NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER & 0xF0FF0000u))
        return NV_ENC_ERR_INVALID_VERSION;
    const uint32_t major = p->apiVersion & 0xff;
    const uint32_t minor = (p->apiVersion >> 24) & 0xf;
    if (((major << 4) | minor) > maxSupportedVersion())
        return NV_ENC_ERR_INVALID_VERSION;
    if (p->deviceType != NV_ENC_DEVICE_TYPE_CUDA)
        return NV_ENC_ERR_UNSUPPORTED_DEVICE;
    if (!p->device)
        return NV_ENC_ERR_INVALID_DEVICE;
    std::lock_guard<std::mutex> lock(gSessionsMutex);
    // Consumer boards limit concurrent sessions; the driver then answers "out of memory".
    const int64_t limit = qarnSoftSettingInt("QARN_SOFT_NVENC_MAX_SESSIONS", 0);
    if (limit > 0 && static_cast<int64_t>(gSessions.size()) >= limit)
        return NV_ENC_ERR_OUT_OF_MEMORY;
    auto* s = new SoftNvEncSession(p->device, p->apiVersion);
    gSessions.insert(s);
    *encoder = s;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI getEncodeCaps(void* encoder, GUID codec, NV_ENC_CAPS_PARAM* param, int* value) {
    QARN_NVENC_ENTRY("nvEncGetEncodeCaps");
    QARN_NVENC_SESSION(encoder);
    return s->getEncodeCaps(codec, param, value);
}

NVENCSTATUS NVENCAPI getEncodePresetConfig(void* encoder, GUID codec, GUID preset,
                                           NV_ENC_PRESET_CONFIG* config) {
    QARN_NVENC_ENTRY("nvEncGetEncodePresetConfig");
    QARN_NVENC_SESSION(encoder);
    return s->getPresetConfig(codec, preset, false, NV_ENC_TUNING_INFO_UNDEFINED, config);
}

NVENCSTATUS NVENCAPI getEncodePresetConfigEx(void* encoder, GUID codec, GUID preset,
                                             NV_ENC_TUNING_INFO tuning, NV_ENC_PRESET_CONFIG* config) {
    QARN_NVENC_ENTRY("nvEncGetEncodePresetConfigEx");
    QARN_NVENC_SESSION(encoder);
    if ((s->apiVersion() & 0xff) < 10)
        return NV_ENC_ERR_UNIMPLEMENTED;
    return s->getPresetConfig(codec, preset, true, tuning, config);
}

NVENCSTATUS NVENCAPI initializeEncoder(void* encoder, NV_ENC_INITIALIZE_PARAMS* params) {
    QARN_NVENC_ENTRY("nvEncInitializeEncoder");
    QARN_NVENC_SESSION(encoder);
    return s->initialize(params);
}

NVENCSTATUS NVENCAPI createBitstreamBuffer(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
    QARN_NVENC_ENTRY("nvEncCreateBitstreamBuffer");
    QARN_NVENC_SESSION(encoder);
    return s->createBitstreamBuffer(params);
}

NVENCSTATUS NVENCAPI destroyBitstreamBuffer(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
    QARN_NVENC_ENTRY("nvEncDestroyBitstreamBuffer");
    QARN_NVENC_SESSION(encoder);
    return s->destroyBitstreamBuffer(buffer);
}

NVENCSTATUS NVENCAPI encodePicture(void* encoder, NV_ENC_PIC_PARAMS* params) {
    QARN_NVENC_ENTRY("nvEncEncodePicture");
    QARN_NVENC_SESSION(encoder);
    return s->encodePicture(params);
}

NVENCSTATUS NVENCAPI lockBitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* params) {
    QARN_NVENC_ENTRY("nvEncLockBitstream");
    QARN_NVENC_SESSION(encoder);
    return s->lockBitstream(params);
}

NVENCSTATUS NVENCAPI unlockBitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
    QARN_NVENC_ENTRY("nvEncUnlockBitstream");
    QARN_NVENC_SESSION(encoder);
    return s->unlockBitstream(buffer);
}

NVENCSTATUS NVENCAPI getSequenceParams(void* encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD* payload) {
    QARN_NVENC_ENTRY("nvEncGetSequenceParams");
    QARN_NVENC_SESSION(encoder);
    return s->getSequenceParams(payload);
}

NVENCSTATUS NVENCAPI mapInputResource(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* params) {
    QARN_NVENC_ENTRY("nvEncMapInputResource");
    QARN_NVENC_SESSION(encoder);
    return s->mapInputResource(params);
}

NVENCSTATUS NVENCAPI unmapInputResource(void* encoder, NV_ENC_INPUT_PTR mapped) {
    QARN_NVENC_ENTRY("nvEncUnmapInputResource");
    QARN_NVENC_SESSION(encoder);
    return s->unmapInputResource(mapped);
}

NVENCSTATUS NVENCAPI registerResource(void* encoder, NV_ENC_REGISTER_RESOURCE* params) {
    QARN_NVENC_ENTRY("nvEncRegisterResource");
    QARN_NVENC_SESSION(encoder);
    return s->registerResource(params);
}

NVENCSTATUS NVENCAPI unregisterResource(void* encoder, NV_ENC_REGISTERED_PTR resource) {
    QARN_NVENC_ENTRY("nvEncUnregisterResource");
    QARN_NVENC_SESSION(encoder);
    return s->unregisterResource(resource);
}

NVENCSTATUS NVENCAPI setIOCudaStreams(void* encoder, NV_ENC_CUSTREAM_PTR input, NV_ENC_CUSTREAM_PTR output) {
    QARN_NVENC_ENTRY("nvEncSetIOCudaStreams");
    QARN_NVENC_SESSION(encoder);
    return s->setIOCudaStreams(input, output);
}

NVENCSTATUS NVENCAPI destroyEncoder(void* encoder) {
    QARN_NVENC_ENTRY("nvEncDestroyEncoder");
    {
        std::lock_guard<std::mutex> lock(gSessionsMutex);
        if (!gSessions.erase(encoder))
            return NV_ENC_ERR_INVALID_PTR;
    }
    delete static_cast<SoftNvEncSession*>(encoder);
    return NV_ENC_SUCCESS;
}

const char* NVENCAPI getLastErrorString(void*) {
    return "";
}

}  // namespace

QARN_NVENC_EXPORT NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
    QARN_NVENC_ENTRY("NvEncodeAPIGetMaxSupportedVersion");
    if (!version)
        return NV_ENC_ERR_INVALID_PTR;
    *version = maxSupportedVersion();
    return NV_ENC_SUCCESS;
}

QARN_NVENC_EXPORT NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    QARN_NVENC_ENTRY("NvEncodeAPICreateInstance");
    if (!list)
        return NV_ENC_ERR_INVALID_PTR;
    if ((list->version & 0xF0FF0000u) != (NV_ENCODE_API_FUNCTION_LIST_VER & 0xF0FF0000u))
        return NV_ENC_ERR_INVALID_VERSION;
    const uint32_t major = list->version & 0xff;
    const uint32_t minor = (list->version >> 24) & 0xf;
    if (((major << 4) | minor) > maxSupportedVersion())
        return NV_ENC_ERR_INVALID_VERSION;
    list->nvEncOpenEncodeSessionEx = openEncodeSessionEx;
    list->nvEncGetEncodeCaps = getEncodeCaps;
    list->nvEncGetEncodePresetConfig = getEncodePresetConfig;
    list->nvEncGetEncodePresetConfigEx = getEncodePresetConfigEx;
    list->nvEncInitializeEncoder = initializeEncoder;
    list->nvEncCreateBitstreamBuffer = createBitstreamBuffer;
    list->nvEncDestroyBitstreamBuffer = destroyBitstreamBuffer;
    list->nvEncEncodePicture = encodePicture;
    list->nvEncLockBitstream = lockBitstream;
    list->nvEncUnlockBitstream = unlockBitstream;
    list->nvEncGetSequenceParams = getSequenceParams;
    list->nvEncMapInputResource = mapInputResource;
    list->nvEncUnmapInputResource = unmapInputResource;
    list->nvEncDestroyEncoder = destroyEncoder;
    list->nvEncRegisterResource = registerResource;
    list->nvEncUnregisterResource = unregisterResource;
    list->nvEncSetIOCudaStreams = setIOCudaStreams;
    list->nvEncGetLastErrorString = getLastErrorString;
    return NV_ENC_SUCCESS;
}
