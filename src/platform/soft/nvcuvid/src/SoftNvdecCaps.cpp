/*
 * Answers NVDEC capability queries from a fixed per-codec table of limits, with settings able to
 * change the answer. query saves the three input fields, zeroes the rest and then returns
 * unsupported unless the codec is in the table and libavcodec has a decoder for it. The codec,
 * chroma format and bit depth must also each appear in their comma-separated settings lists.
 * Sizes, engine count and output formats then come from per-codec or global settings, falling back
 * to the table. avCodecId and settingName read the same table.
 */
#include "SoftNvdecCaps.h"

#include <QarnSoftNv.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <sstream>
#include <string>

namespace {

struct CodecLimits {
    cudaVideoCodec codec;
    const char* name;
    AVCodecID id;
    unsigned maxWidth, maxHeight, maxMbCount;
    unsigned short minWidth, minHeight;
    const char* bitDepths;
};

const CodecLimits kCodecs[] = {
    {cudaVideoCodec_MPEG1, "mpeg1", AV_CODEC_ID_MPEG1VIDEO, 4080, 4080, 65280, 48, 16, "8"},
    {cudaVideoCodec_MPEG2, "mpeg2", AV_CODEC_ID_MPEG2VIDEO, 4080, 4080, 65280, 48, 16, "8"},
    {cudaVideoCodec_MPEG4, "mpeg4", AV_CODEC_ID_MPEG4, 2032, 2032, 8192, 48, 16, "8"},
    {cudaVideoCodec_VC1, "vc1", AV_CODEC_ID_VC1, 2032, 2032, 8192, 48, 16, "8"},
    {cudaVideoCodec_H264, "h264", AV_CODEC_ID_H264, 4096, 4096, 65536, 48, 16, "8"},
    {cudaVideoCodec_JPEG, "jpeg", AV_CODEC_ID_MJPEG, 32768, 16384, 67108864, 64, 64, "8"},
    {cudaVideoCodec_HEVC, "hevc", AV_CODEC_ID_HEVC, 8192, 8192, 262144, 144, 144, "8,10,12"},
    {cudaVideoCodec_VP8, "vp8", AV_CODEC_ID_VP8, 4096, 4096, 65536, 48, 16, "8"},
    {cudaVideoCodec_VP9, "vp9", AV_CODEC_ID_VP9, 8192, 8192, 262144, 128, 128, "8,10,12"},
    {cudaVideoCodec_AV1, "av1", AV_CODEC_ID_AV1, 8192, 8192, 262144, 128, 128, "8,10"},
};

const CodecLimits* limits(cudaVideoCodec codec) {
    // SVC and MVC streams share the H.264 entry, so they get its limits and settings name.
    if (codec == cudaVideoCodec_H264_SVC || codec == cudaVideoCodec_H264_MVC)
        codec = cudaVideoCodec_H264;
    for (const CodecLimits& l : kCodecs) {
        if (l.codec == codec)
            return &l;
    }
    return nullptr;
}

// Matches whole comma-separated entries exactly, without trimming. In "8, 10" the second entry is
// " 10", so it does not match "10".
bool listed(const std::string& list, const std::string& item) {
    std::stringstream ss(list);
    std::string entry;
    while (std::getline(ss, entry, ',')) {
        if (entry == item)
            return true;
    }
    return false;
}

// A non-empty setting decides the mask for every chroma format. The names nv12, p016, yuv444 and
// yuv444_16bit set bits 0 to 3 in that order, and unknown names are ignored.
unsigned short formatMask(cudaVideoChromaFormat chroma) {
    std::string names = qarnSoftSetting("QARN_SOFT_NVDEC_OUTPUT_FORMATS", "");
    if (!names.empty()) {
        unsigned short mask = 0;
        const char* all[] = {"nv12", "p016", "yuv444", "yuv444_16bit"};
        for (int i = 0; i < 4; ++i) {
            if (listed(names, all[i]))
                mask |= static_cast<unsigned short>(1u << i);
        }
        return mask;
    }
    // Without the setting, 4:4:4 offers the two 4:4:4 surfaces and every other chroma format
    // offers NV12 and P016.
    if (chroma == cudaVideoChromaFormat_444)
        return (1u << cudaVideoSurfaceFormat_YUV444) | (1u << cudaVideoSurfaceFormat_YUV444_16Bit);
    return (1u << cudaVideoSurfaceFormat_NV12) | (1u << cudaVideoSurfaceFormat_P016);
}

const char* chromaName(cudaVideoChromaFormat c) {
    switch (c) {
        case cudaVideoChromaFormat_Monochrome:
            return "400";
        case cudaVideoChromaFormat_420:
            return "420";
        case cudaVideoChromaFormat_422:
            return "422";
        case cudaVideoChromaFormat_444:
            return "444";
    }
    // An unlisted chroma value gives an empty name, which matches no list entry.
    return "";
}

// For example, codec "hevc" and "MAX_WIDTH" try QARN_SOFT_NVDEC_HEVC_MAX_WIDTH, then
// QARN_SOFT_NVDEC_MAX_WIDTH, then def. A negative value becomes 0.
unsigned setting(const char* codecName, const char* what, unsigned def) {
    std::string perCodec = std::string("QARN_SOFT_NVDEC_") + codecName + "_" + what;
    for (char& ch : perCodec)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    int64_t v = qarnSoftSettingInt(perCodec.c_str(),
                                   qarnSoftSettingInt((std::string("QARN_SOFT_NVDEC_") + what).c_str(), def));
    return v < 0 ? 0 : static_cast<unsigned>(v);
}

}  // namespace

const char* SoftNvdecCaps::settingName(cudaVideoCodec codec) {
    const CodecLimits* l = limits(codec);
    return l ? l->name : "";
}

int SoftNvdecCaps::avCodecId(cudaVideoCodec codec) {
    const CodecLimits* l = limits(codec);
    return l ? static_cast<int>(l->id) : 0;
}

void SoftNvdecCaps::query(CUVIDDECODECAPS* caps) {
    cudaVideoCodec codec = caps->eCodecType;
    cudaVideoChromaFormat chroma = caps->eChromaFormat;
    unsigned depthMinus8 = caps->nBitDepthMinus8;
    // Clears every field from bIsSupported to the end of the struct, so each early return reports
    // unsupported. The three inputs are read first because they sit before that offset.
    std::memset(reinterpret_cast<char*>(caps) + offsetof(CUVIDDECODECAPS, bIsSupported), 0,
                sizeof(CUVIDDECODECAPS) - offsetof(CUVIDDECODECAPS, bIsSupported));
    const CodecLimits* l = limits(codec);
    if (!l || !avcodec_find_decoder(l->id))
        return;
    std::string codecs = qarnSoftSetting("QARN_SOFT_NVDEC_CODECS", "");
    // By default 4:2:2 is not in the chroma list, so it is reported unsupported.
    std::string chromas = qarnSoftSetting("QARN_SOFT_NVDEC_CHROMA_FORMATS", "400,420,444");
    std::string depthVar = std::string("QARN_SOFT_NVDEC_") + l->name + "_BIT_DEPTHS";
    for (char& ch : depthVar)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // For example, nBitDepthMinus8 = 2 looks up "10". HEVC's default list "8,10,12" accepts it,
    // but H.264's "8" does not.
    std::string depths =
        qarnSoftSetting(depthVar.c_str(), qarnSoftSetting("QARN_SOFT_NVDEC_BIT_DEPTHS", l->bitDepths));
    if ((!codecs.empty() && !listed(codecs, l->name)) || !listed(chromas, chromaName(chroma)) ||
        !listed(depths, std::to_string(depthMinus8 + 8)))
        return;
    caps->bIsSupported = 1;
    // Truncated to unsigned char; a setting of 256 reports 0 engines.
    caps->nNumNVDECs = static_cast<unsigned char>(qarnSoftSettingInt("QARN_SOFT_NVDEC_NUM_ENGINES", 1));
    caps->nOutputFormatMask = formatMask(chroma);
    caps->nMaxWidth = setting(l->name, "MAX_WIDTH", l->maxWidth);
    caps->nMaxHeight = setting(l->name, "MAX_HEIGHT", l->maxHeight);
    caps->nMaxMBCount = setting(l->name, "MAX_MBCOUNT", l->maxMbCount);
    // Truncated to unsigned short, so minimum values above 65535 wrap.
    caps->nMinWidth = static_cast<unsigned short>(setting(l->name, "MIN_WIDTH", l->minWidth));
    caps->nMinHeight = static_cast<unsigned short>(setting(l->name, "MIN_HEIGHT", l->minHeight));
}
