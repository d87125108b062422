// The SDK 8.2 build's preset names (interface 8.1 presets; no tuning, no multi-pass).
#pragma once

#include <nvEncodeAPI.h>

#include <string>

namespace nvcsdk_8_2 {

// "hq", "hp", "bd", "ll", "llhq", "llhp", "lossless", "losslesshp"; any other name the default preset.
GUID qarnPresetStringToNVGUID(const std::string& preset);

}  // namespace nvcsdk_8_2
