/*
 * Translates between the plug-in's codec and option names and NVDEC's enumerations, and names
 * NVDEC values for log lines. Codec names and codec mappings are fixed arrays searched linearly,
 * where the first match wins, and the AV1 entries exist only when the build enables them. The
 * string parsers fall back to a default value rather than failing. The codec mapping is the one
 * conversion that throws when it finds no match.
 */
#include "QarnNvidiaUtils.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

namespace {

struct CodecName {
    cudaVideoCodec codec;
    const char* name;
};

// Keyed by the published enumerator names, so the table follows whichever declarations the build uses.
const CodecName kCodecNames[] = {
    {cudaVideoCodec_MPEG1, "MPEG-1"},
    {cudaVideoCodec_MPEG2, "MPEG-2"},
    {cudaVideoCodec_MPEG4, "MPEG-4 (ASP)"},
    {cudaVideoCodec_VC1, "VC-1/WMV"},
    {cudaVideoCodec_H264, "AVC/H.264"},
    {cudaVideoCodec_JPEG, "M-JPEG"},
    {cudaVideoCodec_H264_SVC, "H.264/SVC"},
    {cudaVideoCodec_H264_MVC, "H.264/MVC"},
    {cudaVideoCodec_HEVC, "H.265/HEVC"},
    {cudaVideoCodec_VP8, "VP8"},
    {cudaVideoCodec_VP9, "VP9"},
#if QARN_NVDEC_HAVE_AV1
    {cudaVideoCodec_AV1, "AV1"},
#endif
    {cudaVideoCodec_NumCodecs, "Invalid"},
    {cudaVideoCodec_YUV420, "YUV  4:2:0"},
    {cudaVideoCodec_YV12, "YV12 4:2:0"},
    {cudaVideoCodec_NV12, "NV12 4:2:0"},
    {cudaVideoCodec_YUYV, "YUYV 4:2:2"},
    {cudaVideoCodec_UYVY, "UYVY 4:2:2"},
};

struct CodecMapping {
    QarnVideoCodec from;
    cudaVideoCodec to;
};

// Only these codecs map to NVDEC. The raw formats that kCodecNames lists, such as NV12 or YUYV,
// have no entry here, so asking for them throws below.
const CodecMapping kCodecMappings[] = {
    {QarnVideoCodec_MPEG1, cudaVideoCodec_MPEG1}, {QarnVideoCodec_MPEG2, cudaVideoCodec_MPEG2},
    {QarnVideoCodec_MPEG4, cudaVideoCodec_MPEG4}, {QarnVideoCodec_H264, cudaVideoCodec_H264},
    {QarnVideoCodec_HEVC, cudaVideoCodec_HEVC},   {QarnVideoCodec_VC1, cudaVideoCodec_VC1},
    {QarnVideoCodec_JPEG, cudaVideoCodec_JPEG},   {QarnVideoCodec_VP8, cudaVideoCodec_VP8},
    {QarnVideoCodec_VP9, cudaVideoCodec_VP9},
#if QARN_NVDEC_HAVE_AV1
    {QarnVideoCodec_AV1, cudaVideoCodec_AV1},
#endif
};

}  // namespace

bool qarnEmpty(const std::string& text) {
    return text.empty();
}

int qarnNvidiaFilteringTypeFromString(const std::string& text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The bilinear test runs first, so a text holding both words, as in
    // "smooth_downscaling+bilinear", gives 1.
    if (lower.find("bilinear") != std::string::npos) {
        return QARN_FILTERING_BILINEAR;
    }
    if (lower.find("smooth_downscaling") != std::string::npos) {
        return QARN_FILTERING_SMOOTH_DOWNSCALING;
    }
    return QARN_FILTERING_DEFAULT;
}

cudaVideoCodec qarnVideoCodecToCudaVideoCodec(QarnVideoCodec codec) {
    // A linear scan, so if a source codec appeared twice, the later entry would never be reached.
    for (const CodecMapping& mapping : kCodecMappings) {
        if (mapping.from == codec) {
            return mapping.to;
        }
    }
    // The failure is left to the caller; nothing is logged here and the process does not exit.
    throw std::runtime_error("Cannot convert QarnVideoCodec type to CudaVideoCodec type");
}

cudaVideoDeinterlaceMode qarnVideoDeintMode(const std::string& mode) {
    if (mode == "weave") {
        return cudaVideoDeinterlaceMode_Weave;
    }
    if (mode == "bob") {
        return cudaVideoDeinterlaceMode_Bob;
    }
    if (mode == "adaptive") {
        return cudaVideoDeinterlaceMode_Adaptive;
    }
    // Any other text, including a differently cased "Bob", becomes -1 cast to the enum type, a
    // value that names none of the three modes.
    return static_cast<cudaVideoDeinterlaceMode>(-1);
}

const char* GetVideoCodecString(cudaVideoCodec codec) {
    // Coded and raw formats share one table, and cudaVideoCodec_NumCodecs comes out as "Invalid"
    // rather than "Unknown".
    for (const CodecName& entry : kCodecNames) {
        if (entry.codec == codec) {
            return entry.name;
        }
    }
    return "Unknown";
}

const char* GetVideoChromaFormatString(cudaVideoChromaFormat chromaFormat) {
    switch (chromaFormat) {
        case cudaVideoChromaFormat_Monochrome:
            return "YUV 400 (Monochrome)";
        case cudaVideoChromaFormat_420:
            return "YUV 420";
        case cudaVideoChromaFormat_422:
            return "YUV 422";
        case cudaVideoChromaFormat_444:
            return "YUV 444";
    }
    // Reached by any value outside the four chroma formats, since the switch has no default.
    return "Unknown";
}

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
