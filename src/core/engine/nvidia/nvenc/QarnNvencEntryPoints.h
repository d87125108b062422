// The two exported entry points of the NVENC library, found as the build finds them: the SDK 12.1
// build links the library, the SDK 8.2 build opens it by name when an encoder is created. A library
// that cannot be found or lacks an entry point ends the process (status 19).
#pragma once

#include <nvEncodeAPI.h>

#include <string>

#include "QarnNvidiaBuild.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

class QarnNvencEntryPoints {
public:
    NVENCSTATUS(NVENCAPI* getMaxSupportedVersion)(uint32_t*) = nullptr;
    NVENCSTATUS(NVENCAPI* createInstance)(NV_ENCODE_API_FUNCTION_LIST*) = nullptr;
};

QarnNvencEntryPoints qarnLoadNvencEntryPoints(const std::string& processorId);

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
