/*
 * Answers the session's questions about codecs, capabilities and presets from two constant tables
 * plus runtime settings. codecFromGuid accepts a codec GUID only when the codec is named in the
 * codec list setting. capabilityValue takes a default from kCaps and lets a common setting, then a
 * per-codec setting, override it. presetLevel turns a preset GUID into a speed level, an implied
 * tuning and a legacy flag, and fillPresetConfig builds a whole NV_ENC_CONFIG from codec, level
 * and tuning. The functions keep no state of their own; every answer is rebuilt from the tables
 * and the settings on each call.
 */
#include "SoftNvEncPresets.h"

#include <cstring>
#include <string>

#include "QarnSoftNv.h"

namespace softnvenc {

namespace {

// One capability with its default value for each codec; `name` is pasted into the setting names
// that capabilityValue reads to override those defaults.
struct CapsRow {
    NV_ENC_CAPS caps;
    const char* name;  // the published name without its NV_ENC_CAPS_ prefix
    int h264;
    int hevc;
    int av1;
};

// Defaults model a recent GPU with one encoder engine. Field encoding only for H.264, 10-bit not for H.264,
// 4:4:4 and lossless not for AV1, as the hardware has them.
const CapsRow kCaps[] = {
    {NV_ENC_CAPS_NUM_MAX_BFRAMES, "NUM_MAX_BFRAMES", 4, 5, 4},
    {NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES, "SUPPORTED_RATECONTROL_MODES", 0x3f, 0x3f, 0x3f},
    {NV_ENC_CAPS_SUPPORT_FIELD_ENCODING, "SUPPORT_FIELD_ENCODING", 1, 0, 0},
    {NV_ENC_CAPS_SUPPORT_MONOCHROME, "SUPPORT_MONOCHROME", 0, 0, 0},
    {NV_ENC_CAPS_SUPPORT_FMO, "SUPPORT_FMO", 0, 0, 0},
    {NV_ENC_CAPS_SUPPORT_QPELMV, "SUPPORT_QPELMV", 1, 1, 1},
    {NV_ENC_CAPS_SUPPORT_BDIRECT_MODE, "SUPPORT_BDIRECT_MODE", 1, 0, 0},
    {NV_ENC_CAPS_SUPPORT_CABAC, "SUPPORT_CABAC", 1, 0, 0},
    {NV_ENC_CAPS_SUPPORT_ADAPTIVE_TRANSFORM, "SUPPORT_ADAPTIVE_TRANSFORM", 1, 0, 0},
    {NV_ENC_CAPS_SUPPORT_STEREO_MVC, "SUPPORT_STEREO_MVC", 0, 0, 0},
    {NV_ENC_CAPS_NUM_MAX_TEMPORAL_LAYERS, "NUM_MAX_TEMPORAL_LAYERS", 4, 4, 4},
    {NV_ENC_CAPS_SUPPORT_HIERARCHICAL_PFRAMES, "SUPPORT_HIERARCHICAL_PFRAMES", 1, 1, 1},
    {NV_ENC_CAPS_SUPPORT_HIERARCHICAL_BFRAMES, "SUPPORT_HIERARCHICAL_BFRAMES", 1, 1, 1},
    {NV_ENC_CAPS_LEVEL_MAX, "LEVEL_MAX", 62, 186, 23},
    {NV_ENC_CAPS_LEVEL_MIN, "LEVEL_MIN", 10, 30, 0},
    {NV_ENC_CAPS_SEPARATE_COLOUR_PLANE, "SEPARATE_COLOUR_PLANE", 0, 0, 0},
    {NV_ENC_CAPS_WIDTH_MAX, "WIDTH_MAX", 4096, 8192, 8192},
    {NV_ENC_CAPS_HEIGHT_MAX, "HEIGHT_MAX", 4096, 8192, 8192},
    {NV_ENC_CAPS_SUPPORT_TEMPORAL_SVC, "SUPPORT_TEMPORAL_SVC", 1, 1, 1},
    {NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE, "SUPPORT_DYN_RES_CHANGE", 1, 1, 1},
    {NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE, "SUPPORT_DYN_BITRATE_CHANGE", 1, 1, 1},
    {NV_ENC_CAPS_SUPPORT_DYN_FORCE_CONSTQP, "SUPPORT_DYN_FORCE_CONSTQP", 1, 1, 1},
    {NV_ENC_CAPS_SUPPORT_DYN_RCMODE_CHANGE, "SUPPORT_DYN_RCMODE_CHANGE", 0, 0, 0},
    {NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK, "SUPPORT_SUBFRAME_READBACK", 1, 1, 1},
    {NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING, "SUPPORT_CONSTRAINED_ENCODING", 1, 1, 0},
    {NV_ENC_CAPS_SUPPORT_INTRA_REFRESH, "SUPPORT_INTRA_REFRESH", 1, 1, 1},
    {NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE, "SUPPORT_CUSTOM_VBV_BUF_SIZE", 1, 1, 1},
    {NV_ENC_CAPS_SUPPORT_DYNAMIC_SLICE_MODE, "SUPPORT_DYNAMIC_SLICE_MODE", 1, 1, 0},
    {NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION, "SUPPORT_REF_PIC_INVALIDATION", 1, 1, 1},
    {NV_ENC_CAPS_PREPROC_SUPPORT, "PREPROC_SUPPORT", 0, 0, 0},
    {NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT, "ASYNC_ENCODE_SUPPORT", 0, 0, 0},
    {NV_ENC_CAPS_MB_NUM_MAX, "MB_NUM_MAX", 65536, 262144, 262144},
    {NV_ENC_CAPS_MB_PER_SEC_MAX, "MB_PER_SEC_MAX", 983040, 983040, 983040},
    {NV_ENC_CAPS_SUPPORT_YUV444_ENCODE, "SUPPORT_YUV444_ENCODE", 1, 1, 0},
    {NV_ENC_CAPS_SUPPORT_LOSSLESS_ENCODE, "SUPPORT_LOSSLESS_ENCODE", 1, 1, 0},
    {NV_ENC_CAPS_SUPPORT_SAO, "SUPPORT_SAO", 0, 1, 0},
    {NV_ENC_CAPS_SUPPORT_MEONLY_MODE, "SUPPORT_MEONLY_MODE", 1, 1, 0},
    {NV_ENC_CAPS_SUPPORT_LOOKAHEAD, "SUPPORT_LOOKAHEAD", 1, 1, 1},
    {NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ, "SUPPORT_TEMPORAL_AQ", 1, 1, 1},
    {NV_ENC_CAPS_SUPPORT_10BIT_ENCODE, "SUPPORT_10BIT_ENCODE", 0, 1, 1},
    {NV_ENC_CAPS_NUM_MAX_LTR_FRAMES, "NUM_MAX_LTR_FRAMES", 8, 7, 0},
    {NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION, "SUPPORT_WEIGHTED_PREDICTION", 1, 1, 0},
    {NV_ENC_CAPS_DYNAMIC_QUERY_ENCODER_CAPACITY, "DYNAMIC_QUERY_ENCODER_CAPACITY", 100, 100, 100},
    {NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE, "SUPPORT_BFRAME_REF_MODE", 3, 2, 2},
    {NV_ENC_CAPS_SUPPORT_EMPHASIS_LEVEL_MAP, "SUPPORT_EMPHASIS_LEVEL_MAP", 1, 0, 0},
    {NV_ENC_CAPS_WIDTH_MIN, "WIDTH_MIN", 145, 129, 129},
    {NV_ENC_CAPS_HEIGHT_MIN, "HEIGHT_MIN", 49, 33, 33},
    {NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES, "SUPPORT_MULTIPLE_REF_FRAMES", 1, 1, 1},
    {NV_ENC_CAPS_SUPPORT_ALPHA_LAYER_ENCODING, "SUPPORT_ALPHA_LAYER_ENCODING", 0, 1, 0},
    {NV_ENC_CAPS_NUM_ENCODER_ENGINES, "NUM_ENCODER_ENGINES", 1, 1, 1},
    {NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH, "SINGLE_SLICE_INTRA_REFRESH", 1, 1, 1},
};

// Both the list and the name are wrapped in commas so that only whole entries match: looking up
// "hevc" in the default list searches ",hevc," in ",h264,hevc,av1," and finds it, while a partial
// name such as "hev" would search ",hev," and fail. No trimming is done, so an entry written with
// surrounding spaces does not match.
bool codecPresent(const char* name) {
    std::string list = std::string(",") + qarnSoftSetting("QARN_SOFT_NVENC_CODECS", "h264,hevc,av1") + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

// `level` is the speed level 1..7 handed on to fillPresetConfig and the backend. `tuning` is used
// only for legacy rows; the P rows carry UNDEFINED and get their tuning from the caller.
struct PresetRow {
    const GUID* guid;
    int level;
    NV_ENC_TUNING_INFO tuning;
    bool legacy;
};

// Lookup stops at the first equal GUID, and each GUID appears once. Every legacy preset is folded
// onto a P level plus a tuning, so LOW_LATENCY_HQ, for example, behaves as level 7 with
// low-latency tuning.
const PresetRow kPresets[] = {
    {&NV_ENC_PRESET_P1_GUID, 1, NV_ENC_TUNING_INFO_UNDEFINED, false},
    {&NV_ENC_PRESET_P2_GUID, 2, NV_ENC_TUNING_INFO_UNDEFINED, false},
    {&NV_ENC_PRESET_P3_GUID, 3, NV_ENC_TUNING_INFO_UNDEFINED, false},
    {&NV_ENC_PRESET_P4_GUID, 4, NV_ENC_TUNING_INFO_UNDEFINED, false},
    {&NV_ENC_PRESET_P5_GUID, 5, NV_ENC_TUNING_INFO_UNDEFINED, false},
    {&NV_ENC_PRESET_P6_GUID, 6, NV_ENC_TUNING_INFO_UNDEFINED, false},
    {&NV_ENC_PRESET_P7_GUID, 7, NV_ENC_TUNING_INFO_UNDEFINED, false},
    {&NV_ENC_PRESET_DEFAULT_GUID, 4, NV_ENC_TUNING_INFO_HIGH_QUALITY, true},
    {&NV_ENC_PRESET_HP_GUID, 1, NV_ENC_TUNING_INFO_HIGH_QUALITY, true},
    {&NV_ENC_PRESET_HQ_GUID, 7, NV_ENC_TUNING_INFO_HIGH_QUALITY, true},
    {&NV_ENC_PRESET_BD_GUID, 5, NV_ENC_TUNING_INFO_HIGH_QUALITY, true},
    {&NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID, 4, NV_ENC_TUNING_INFO_LOW_LATENCY, true},
    {&NV_ENC_PRESET_LOW_LATENCY_HQ_GUID, 7, NV_ENC_TUNING_INFO_LOW_LATENCY, true},
    {&NV_ENC_PRESET_LOW_LATENCY_HP_GUID, 1, NV_ENC_TUNING_INFO_LOW_LATENCY, true},
    {&NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID, 4, NV_ENC_TUNING_INFO_LOSSLESS, true},
    {&NV_ENC_PRESET_LOSSLESS_HP_GUID, 1, NV_ENC_TUNING_INFO_LOSSLESS, true},
};

// Sets all four colour fields to unspecified. The HEVC configuration's VUI block is passed through
// the same pointer type, so both codecs get identical colour defaults.
void fillVui(NV_ENC_CONFIG_H264_VUI_PARAMETERS* vui) {
    vui->videoFormat = NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED;
    vui->colourPrimaries = NV_ENC_VUI_COLOR_PRIMARIES_UNSPECIFIED;
    vui->transferCharacteristics = NV_ENC_VUI_TRANSFER_CHARACTERISTIC_UNSPECIFIED;
    vui->colourMatrix = NV_ENC_VUI_MATRIX_COEFFS_UNSPECIFIED;
}

}  // namespace

// Compares the whole struct byte by byte, so table GUIDs and GUIDs from callers match by content,
// not by address.
bool guidEqual(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// A known GUID whose codec is missing from the settings list also yields None, so callers reject
// it exactly like an unknown GUID.
Codec codecFromGuid(const GUID& guid) {
    if (guidEqual(guid, NV_ENC_CODEC_H264_GUID) && codecPresent("h264"))
        return Codec::H264;
    if (guidEqual(guid, NV_ENC_CODEC_HEVC_GUID) && codecPresent("hevc"))
        return Codec::Hevc;
    if (guidEqual(guid, NV_ENC_CODEC_AV1_GUID) && codecPresent("av1"))
        return Codec::Av1;
    return Codec::None;
}

// These upper-case names are spliced into per-codec setting names by capabilityValue; None or any
// other value gives "NONE".
const char* codecName(Codec codec) {
    switch (codec) {
        case Codec::H264:
            return "H264";
        case Codec::Hevc:
            return "HEVC";
        case Codec::Av1:
            return "AV1";
        default:
            return "NONE";
    }
}

// Linear search on the caps id; on no match it returns false and leaves *value untouched. Any
// codec other than H.264 and HEVC, None included, reads the AV1 column. For HEVC and
// NUM_MAX_BFRAMES the default is 5. QARN_SOFT_NVENC_CAP_NUM_MAX_BFRAMES can replace that default,
// and QARN_SOFT_NVENC_HEVC_CAP_NUM_MAX_BFRAMES replaces either one.
bool capabilityValue(Codec codec, int caps, int* value) {
    for (const CapsRow& row : kCaps) {
        if (row.caps != caps)
            continue;
        int def = codec == Codec::H264 ? row.h264 : codec == Codec::Hevc ? row.hevc : row.av1;
        std::string common = std::string("QARN_SOFT_NVENC_CAP_") + row.name;
        std::string perCodec = std::string("QARN_SOFT_NVENC_") + codecName(codec) + "_CAP_" + row.name;
        // The common setting's result becomes the fallback of the per-codec lookup, which is what
        // makes the per-codec value win when both are set. The 64-bit result is narrowed to int.
        int64_t v = qarnSoftSettingInt(common.c_str(), def);
        *value = static_cast<int>(qarnSoftSettingInt(perCodec.c_str(), v));
        return true;
    }
    return false;
}

// The three outputs are written only on a match; on false they keep whatever the caller put in
// them.
bool presetLevel(const GUID& preset, int* level, NV_ENC_TUNING_INFO* impliedTuning, bool* legacy) {
    for (const PresetRow& row : kPresets) {
        if (guidEqual(*row.guid, preset)) {
            *level = row.level;
            *impliedTuning = row.tuning;
            *legacy = row.legacy;
            return true;
        }
    }
    return false;
}

// The struct is zeroed, so every field the caller had filled in is lost except the saved version.
// With level 4 and HIGH_QUALITY the result is VBR, frameIntervalP 3 and no multi-pass. Levels 6
// and 7 add a quarter-resolution second pass. LOSSLESS gives constant QP 0 with no B-frames.
void fillPresetConfig(Codec codec, int level, NV_ENC_TUNING_INFO tuning, NV_ENC_CONFIG* config) {
    uint32_t version = config->version;
    std::memset(config, 0, sizeof(*config));
    config->version = version;
    config->profileGUID = NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
    // The same GOP length is copied into each codec's idrPeriod below, so IDR pictures recur every
    // 250 pictures.
    config->gopLength = 250;
    // Low-latency tunings never reorder; the others use B-frames from the middle presets up.
    bool lowLatency =
        tuning == NV_ENC_TUNING_INFO_LOW_LATENCY || tuning == NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
    // A frameIntervalP of 3 places two B-frames between references. Level 2 with HIGH_QUALITY gets
    // 1, meaning no B-frames, while level 3 gets 3.
    config->frameIntervalP = (lowLatency || tuning == NV_ENC_TUNING_INFO_LOSSLESS || level < 3) ? 1 : 3;
    config->frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
    NV_ENC_RC_PARAMS& rc = config->rcParams;
    rc.version = NV_ENC_RC_PARAMS_VER;
    // NV_ENC_QP takes its members in the order inter-P, inter-B, intra, so these are P 28, B 31
    // and I 25.
    rc.constQP = {28, 31, 25};
    rc.averageBitRate = 5000000;
    if (tuning == NV_ENC_TUNING_INFO_LOSSLESS) {
        rc.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
        rc.constQP = {0, 0, 0};
    } else if (lowLatency) {
        rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    } else {
        rc.rateControlMode = NV_ENC_PARAMS_RC_VBR;
    }
    rc.multiPass = level >= 6 ? NV_ENC_TWO_PASS_QUARTER_RESOLUTION : NV_ENC_MULTI_PASS_DISABLED;
    switch (codec) {
        case Codec::H264: {
            NV_ENC_CONFIG_H264& h = config->encodeCodecConfig.h264Config;
            h.idrPeriod = config->gopLength;
            h.chromaFormatIDC = 1;
            // Together with constQP 0 this turns on the H.264 transform bypass that lossless
            // coding needs.
            h.qpPrimeYZeroTransformBypassFlag = tuning == NV_ENC_TUNING_INFO_LOSSLESS;
            fillVui(&h.h264VUIParameters);
            break;
        }
        case Codec::Hevc: {
            NV_ENC_CONFIG_HEVC& h = config->encodeCodecConfig.hevcConfig;
            h.idrPeriod = config->gopLength;
            h.chromaFormatIDC = 1;
            fillVui(&h.hevcVUIParameters);
            break;
        }
        case Codec::Av1: {
            NV_ENC_CONFIG_AV1& a = config->encodeCodecConfig.av1Config;
            a.idrPeriod = config->gopLength;
            a.chromaFormatIDC = 1;
            // Asks for the AV1 sequence header to be repeated in the stream, unlike H.264 and
            // HEVC, whose parameter sets are controlled by repeatSPSPPS.
            a.repeatSeqHdr = 1;
            a.colorPrimaries = NV_ENC_VUI_COLOR_PRIMARIES_UNSPECIFIED;
            a.transferCharacteristics = NV_ENC_VUI_TRANSFER_CHARACTERISTIC_UNSPECIFIED;
            a.matrixCoefficients = NV_ENC_VUI_MATRIX_COEFFS_UNSPECIFIED;
            break;
        }
        // Codec::None leaves the codec-specific part all zero.
        default:
            break;
    }
}

}  // namespace softnvenc
