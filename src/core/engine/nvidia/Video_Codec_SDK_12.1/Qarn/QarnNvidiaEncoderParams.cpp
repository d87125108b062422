/*
 * Turns an output's option strings into NVENC enums and GUIDs by searching small name tables in
 * order, and defines the two tables, indexed by decoder surface format, that the encoder set-up
 * reads to pick an input format and a layout converter. An unknown name gives a "not set" result
 * (UNDEFINED, -1, or P4 for a preset), except for profiles, where it throws.
 * qarnGetIndexBufferFormatNVENC gives the column index of cudaPixelFormatFnMatrix in the same
 * order as nvencBufferFormatsFromCUVIDDEC, so the two tables and that function must change
 * together.
 */
#include "QarnNvidiaEncoderParams.h"

#include <cstring>
#include <stdexcept>

#include "ChromaLayout.h"

namespace nvcsdk_12_1 {

namespace {

// One row of a name table: lookUp matches the name and copies the value out.
template <typename T>
struct Named {
    const char* name;
    T value;
};

// Linear search by exact string compare; the first match wins, and value is written only on a
// match, so each caller pre-loads value with its fallback before calling.
template <typename T, size_t N>
bool lookUp(const Named<T> (&table)[N], const std::string& name, T& value) {
    for (const Named<T>& entry : table) {
        if (name == entry.name) {
            value = entry.value;
            return true;
        }
    }
    return false;
}

}  // namespace

GUID qarnPresetStringToNVGUID(const std::string& preset, NV_ENC_TUNING_INFO& tuningInfo, int& multiPass) {
    struct PresetEntry {
        const char* name;
        GUID guid;
        NV_ENC_TUNING_INFO tuning;  // UNDEFINED: keep the caller's
        int multiPass;              // -1: keep the caller's
    };
    static const PresetEntry kPresets[] = {
        {"p1", NV_ENC_PRESET_P1_GUID, NV_ENC_TUNING_INFO_UNDEFINED, -1},
        {"p2", NV_ENC_PRESET_P2_GUID, NV_ENC_TUNING_INFO_UNDEFINED, -1},
        {"p3", NV_ENC_PRESET_P3_GUID, NV_ENC_TUNING_INFO_UNDEFINED, -1},
        {"p4", NV_ENC_PRESET_P4_GUID, NV_ENC_TUNING_INFO_UNDEFINED, -1},
        {"p5", NV_ENC_PRESET_P5_GUID, NV_ENC_TUNING_INFO_UNDEFINED, -1},
        {"p6", NV_ENC_PRESET_P6_GUID, NV_ENC_TUNING_INFO_UNDEFINED, -1},
        {"p7", NV_ENC_PRESET_P7_GUID, NV_ENC_TUNING_INFO_UNDEFINED, -1},
        {"hq", NV_ENC_PRESET_P7_GUID, NV_ENC_TUNING_INFO_UNDEFINED, -1},
        {"hp", NV_ENC_PRESET_P1_GUID, NV_ENC_TUNING_INFO_UNDEFINED, -1},
        {"bd", NV_ENC_PRESET_P5_GUID, NV_ENC_TUNING_INFO_UNDEFINED, -1},
        {"ll", NV_ENC_PRESET_P4_GUID, NV_ENC_TUNING_INFO_LOW_LATENCY, -1},
        {"llhq", NV_ENC_PRESET_P7_GUID, NV_ENC_TUNING_INFO_LOW_LATENCY, -1},
        {"llhp", NV_ENC_PRESET_P1_GUID, NV_ENC_TUNING_INFO_LOW_LATENCY, -1},
        {"lossless", NV_ENC_PRESET_P4_GUID, NV_ENC_TUNING_INFO_LOSSLESS, -1},
        {"losslesshp", NV_ENC_PRESET_P1_GUID, NV_ENC_TUNING_INFO_LOSSLESS, -1},
        {"slow", NV_ENC_PRESET_P7_GUID, NV_ENC_TUNING_INFO_UNDEFINED, NV_ENC_TWO_PASS_FULL_RESOLUTION},
        {"medium", NV_ENC_PRESET_P4_GUID, NV_ENC_TUNING_INFO_UNDEFINED, NV_ENC_MULTI_PASS_DISABLED},
        {"fast", NV_ENC_PRESET_P1_GUID, NV_ENC_TUNING_INFO_UNDEFINED, NV_ENC_MULTI_PASS_DISABLED},
    };
    // tuningInfo and multiPass change only where the entry carries a value: "llhq" sets
    // LOW_LATENCY and leaves multiPass, "slow" sets TWO_PASS_FULL_RESOLUTION and leaves
    // tuningInfo, and "p3" touches neither.
    for (const PresetEntry& entry : kPresets) {
        if (preset == entry.name) {
            if (entry.tuning != NV_ENC_TUNING_INFO_UNDEFINED) {
                tuningInfo = entry.tuning;
            }
            if (entry.multiPass != -1) {
                multiPass = entry.multiPass;
            }
            return entry.guid;
        }
    }
    // No match, an empty name included: P4, with both outputs left as the caller had them.
    return NV_ENC_PRESET_P4_GUID;
}

NV_ENC_BUFFER_FORMAT qarnGetNVENC_PixelFormat(const std::string& format) {
    static const Named<NV_ENC_BUFFER_FORMAT> kFormats[] = {
        {"nv12", NV_ENC_BUFFER_FORMAT_NV12},
        {"p010", NV_ENC_BUFFER_FORMAT_YUV420_10BIT},
        {"yuv444p", NV_ENC_BUFFER_FORMAT_YUV444},
        {"yuv444p10", NV_ENC_BUFFER_FORMAT_YUV444_10BIT},
    };
    // UNDEFINED for an unknown name; qarnGetIndexBufferFormatNVENC throws std::logic_error for it.
    NV_ENC_BUFFER_FORMAT value = NV_ENC_BUFFER_FORMAT_UNDEFINED;
    lookUp(kFormats, format, value);
    return value;
}

NV_ENC_TUNING_INFO qarnGetNVENC_TuningInfo(const std::string& tuning) {
    static const Named<NV_ENC_TUNING_INFO> kTunings[] = {
        {"hq", NV_ENC_TUNING_INFO_HIGH_QUALITY},
        {"ll", NV_ENC_TUNING_INFO_LOW_LATENCY},
        {"ull", NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY},
        {"lossless", NV_ENC_TUNING_INFO_LOSSLESS},
    };
    // The set-up replaces an UNDEFINED result with HIGH_QUALITY.
    NV_ENC_TUNING_INFO value = NV_ENC_TUNING_INFO_UNDEFINED;
    lookUp(kTunings, tuning, value);
    return value;
}

int qarnGetNVENC_RateControl(const std::string& mode) {
    static const Named<int> kModes[] = {
        {"cbr", NV_ENC_PARAMS_RC_CBR},
        {"vbr", NV_ENC_PARAMS_RC_VBR},
    };
    // Only CBR and VBR are named; -1 leaves the preset's mode.
    int value = -1;
    lookUp(kModes, mode, value);
    return value;
}

int qarnGetNVENC_MultiPass(const std::string& mode) {
    static const Named<int> kModes[] = {
        {"disabled", NV_ENC_MULTI_PASS_DISABLED},
        {"qres", NV_ENC_TWO_PASS_QUARTER_RESOLUTION},
        {"fullres", NV_ENC_TWO_PASS_FULL_RESOLUTION},
    };
    int value = -1;
    lookUp(kModes, mode, value);
    return value;
}

int qarnBframeRefMode(const std::string& mode) {
    static const Named<int> kModes[] = {
        {"disabled", NV_ENC_BFRAME_REF_MODE_DISABLED},
        {"each", NV_ENC_BFRAME_REF_MODE_EACH},
        {"middle", NV_ENC_BFRAME_REF_MODE_MIDDLE},
    };
    int value = -1;
    lookUp(kModes, mode, value);
    return value;
}

GUID qarnH264ProfileToNVGUID(const std::string& profile) {
    static const Named<GUID> kProfiles[] = {
        {"auto", NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID},
        {"baseline", NV_ENC_H264_PROFILE_BASELINE_GUID},
        {"main", NV_ENC_H264_PROFILE_MAIN_GUID},
        {"high", NV_ENC_H264_PROFILE_HIGH_GUID},
        {"high444", NV_ENC_H264_PROFILE_HIGH_444_GUID},
        {"stereo", NV_ENC_H264_PROFILE_STEREO_GUID},
        {"progressive_high", NV_ENC_H264_PROFILE_PROGRESSIVE_HIGH_GUID},
        {"constrained_high", NV_ENC_H264_PROFILE_CONSTRAINED_HIGH_GUID},
    };
    GUID value{};
    // Unlike the other lookups, a missing name is an error rather than a fallback, so value{} is
    // never returned.
    if (!lookUp(kProfiles, profile, value)) {
        throw std::runtime_error(
            "Cannot get h.264 profile GUID supported by the NvEncodeAPI interface from "
            "profile string");
    }
    return value;
}

GUID qarnHEVCProfileToNVGUID(const std::string& profile) {
    static const Named<GUID> kProfiles[] = {
        {"auto", NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID},
        {"main", NV_ENC_HEVC_PROFILE_MAIN_GUID},
        {"main10", NV_ENC_HEVC_PROFILE_MAIN10_GUID},
        {"frext", NV_ENC_HEVC_PROFILE_FREXT_GUID},
    };
    GUID value{};
    if (!lookUp(kProfiles, profile, value)) {
        throw std::runtime_error(
            "Cannot get hevc profile GUID supported by the NvEncodeAPI interface from "
            "profile string");
    }
    return value;
}

// Indexed by cudaVideoSurfaceFormat (NV12 0 through YUV444_16Bit 3). The 16-bit decoder surfaces
// map to the 10-bit encoder formats, so an empty pixel_format keeps both layout and sample size.
const NV_ENC_BUFFER_FORMAT nvencBufferFormatsFromCUVIDDEC[4] = {
    NV_ENC_BUFFER_FORMAT_NV12,          // cudaVideoSurfaceFormat_NV12
    NV_ENC_BUFFER_FORMAT_YUV420_10BIT,  // cudaVideoSurfaceFormat_P016
    NV_ENC_BUFFER_FORMAT_YUV444,        // cudaVideoSurfaceFormat_YUV444
    NV_ENC_BUFFER_FORMAT_YUV444_10BIT,  // cudaVideoSurfaceFormat_YUV444_16Bit
};

// Same order as the table above, so nvencBufferFormatsFromCUVIDDEC[i] gives back index i for i
// from 0 to 3.
int qarnGetIndexBufferFormatNVENC(NV_ENC_BUFFER_FORMAT format) {
    switch (format) {
        case NV_ENC_BUFFER_FORMAT_NV12:
            return 0;
        case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
            return 1;
        case NV_ENC_BUFFER_FORMAT_YUV444:
            return 2;
        case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
            return 3;
        default:
            throw std::logic_error("nvidia sdk 12.1 : Cannot get index for pixel format");
    }
}

// A 4:2:0 row against a 4:4:4 column gets NV12toYUV444P, the reverse gets YUV444PtoNV12, and
// same-layout pairs are null. Bit depth plays no part in the choice; the converter's b16bit
// argument sets the sample size.
const QarnPixelFormatConvertFn cudaPixelFormatFnMatrix[4][4] = {
    {nullptr, nullptr, NV12toYUV444P, NV12toYUV444P},  // NV12
    {nullptr, nullptr, NV12toYUV444P, NV12toYUV444P},  // P016
    {YUV444PtoNV12, YUV444PtoNV12, nullptr, nullptr},  // YUV444
    {YUV444PtoNV12, YUV444PtoNV12, nullptr, nullptr},  // YUV444_16Bit
};

}  // namespace nvcsdk_12_1
