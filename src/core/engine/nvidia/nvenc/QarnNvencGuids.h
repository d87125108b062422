// GUID helpers shared by both builds' encoders: comparison by value, and the codec table.
#pragma once

#include <nvEncodeAPI.h>

#include "QarnNvidiaBuild.h"
#include "QarnVideoCodec.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

bool qarnIsSameGuid(const GUID& a, const GUID& b);

// H.264, HEVC (and AV1 in the SDK 12.1 build); throws std::runtime_error for any other codec.
GUID qarnVideoCodecToNVGUID(QarnVideoCodec codec);

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
