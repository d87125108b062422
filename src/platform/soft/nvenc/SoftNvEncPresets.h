// Codec and preset tables of the soft NVENC: which codecs this "GPU" has, its capabilities and the preset
// configurations it hands out. Capabilities and codecs come from settings (README.md); pure functions.
#ifndef QARN_SOFT_NVENC_PRESETS_H
#define QARN_SOFT_NVENC_PRESETS_H

#include <nvEncodeAPI.h>

namespace softnvenc {

enum class Codec { None, H264, Hevc, Av1 };

bool guidEqual(const GUID& a, const GUID& b);
// The codec of a codec GUID when the settings list it as present, else Codec::None.
Codec codecFromGuid(const GUID& guid);
const char* codecName(Codec codec);

// Capability value for a codec; settings override the defaults. Returns false for a name out of range.
bool capabilityValue(Codec codec, int caps, int* value);

// Speed level 1 (fastest) to 7 of a preset GUID, and the tuning a legacy preset implies.
// Returns false for an unknown GUID. `legacy` tells whether it is one of the older interface's presets.
bool presetLevel(const GUID& preset, int* level, NV_ENC_TUNING_INFO* impliedTuning, bool* legacy);

// Fills a configuration as the driver would for codec, preset level and tuning.
void fillPresetConfig(Codec codec, int level, NV_ENC_TUNING_INFO tuning, NV_ENC_CONFIG* config);

}  // namespace softnvenc

#endif
