// SDK 8.2 build: the NVENC library is opened by name when an encoder is created, not linked, so that
// the plug-in loads on a machine whose driver lacks it. The handle stays open for the process's life:
// the function list taken from it outlives any one encoder.
#include "QarnNvencEntryPoints.h"

#include <dlfcn.h>

#include "QarnNvencStatus.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

QarnNvencEntryPoints qarnLoadNvencEntryPoints(const std::string& processorId) {
    void* library = dlopen("libnvidia-encode.so.1", RTLD_LAZY);
    if (library == nullptr) {
        QARN_NVENC_FATAL(processorId, "NVENC library file is not found. Please ensure NV driver is installed",
                         NV_ENC_ERR_NO_ENCODE_DEVICE);
    }
    QarnNvencEntryPoints entryPoints;
    entryPoints.getMaxSupportedVersion = reinterpret_cast<decltype(entryPoints.getMaxSupportedVersion)>(
        dlsym(library, "NvEncodeAPIGetMaxSupportedVersion"));
    entryPoints.createInstance =
        reinterpret_cast<decltype(entryPoints.createInstance)>(dlsym(library, "NvEncodeAPICreateInstance"));
    if (entryPoints.getMaxSupportedVersion == nullptr || entryPoints.createInstance == nullptr) {
        QARN_NVENC_FATAL(processorId, "Cannot find NvEncodeAPICreateInstance() entry in NVENC library",
                         NV_ENC_ERR_NO_ENCODE_DEVICE);
    }
    return entryPoints;
}

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
