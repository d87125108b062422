/*
 * Maps a preset name to its NVENC preset GUID by a linear search of a fixed table, with the
 * default preset when no entry matches.
 */
#include "QarnNvidiaPresets.h"

namespace nvcsdk_8_2 {

GUID qarnPresetStringToNVGUID(const std::string& preset) {
    struct PresetEntry {
        const char* name;
        const GUID* guid;
    };
    // Matching is exact and case-sensitive: "HQ" or "hq " match no entry and give the default
    // preset, as does an empty name.
    static const PresetEntry kPresets[] = {
        {"hq", &NV_ENC_PRESET_HQ_GUID},
        {"hp", &NV_ENC_PRESET_HP_GUID},
        {"bd", &NV_ENC_PRESET_BD_GUID},
        {"ll", &NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID},
        {"llhq", &NV_ENC_PRESET_LOW_LATENCY_HQ_GUID},
        {"llhp", &NV_ENC_PRESET_LOW_LATENCY_HP_GUID},
        {"lossless", &NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID},
        {"losslesshp", &NV_ENC_PRESET_LOSSLESS_HP_GUID},
    };
    for (const PresetEntry& entry : kPresets) {
        if (preset == entry.name) {
            return *entry.guid;
        }
    }
    return NV_ENC_PRESET_DEFAULT_GUID;
}

}  // namespace nvcsdk_8_2
