// SDK 12.1 build: the NVENC library is linked.
#include "QarnNvencEntryPoints.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

QarnNvencEntryPoints qarnLoadNvencEntryPoints(const std::string&) {
    QarnNvencEntryPoints entryPoints;
    entryPoints.getMaxSupportedVersion = NvEncodeAPIGetMaxSupportedVersion;
    entryPoints.createInstance = NvEncodeAPICreateInstance;
    return entryPoints;
}

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
