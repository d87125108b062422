/*
 * Guesses the VUI video format, matrix coefficients and colour primaries from the frame rate and
 * the picture size, using small tables of standard-definition rates and sizes. The matrix guess
 * takes the video format as input, and the primaries guess takes the matrix, so callers settle
 * them in that order: format, then matrix, then primaries. A size counted as high definition gets
 * BT.709 whatever the format says.
 */
#include "QarnNvencColorDescription.h"

#include <algorithm>
#include <iterator>

namespace nvcsdk_12_1 {

namespace {

typedef std::pair<uint32_t, uint32_t> Pair;

template <size_t N>
bool contains(const Pair (&pairs)[N], const Pair& value) {
    return std::find(std::begin(pairs), std::end(pairs), value) != std::end(pairs);
}

// High definition by size: what the broadcast world codes with BT.709.
bool isHighDefinition(uint32_t width, uint32_t height) {
    // Width 1280 or more, or height above 576: 1280x720 counts, 720x576 does not.
    return width >= 1280 || height > 576;
}

}  // namespace

NV_ENC_VUI_VIDEO_FORMAT qarnGetVideoFormatNVENC(std::pair<uint32_t, uint32_t> frameRate,
                                                std::pair<uint32_t, uint32_t> size) {
    static const Pair kNtscRates[] = {{30, 1}, {30000, 1001}, {25000, 1001}, {60, 1}, {60000, 1001}};
    static const Pair kNtscSizes[] = {{352, 240}, {352, 480}, {480, 480}, {720, 480}};
    static const Pair kPalRates[] = {{50, 1}, {25, 1}};
    static const Pair kPalSizes[] = {{352, 288}, {352, 576}, {480, 576}, {720, 576}};
    // Rate and size must both match within one standard, so 720x576 at 30/1 is neither NTSC nor
    // PAL.
    if (contains(kNtscRates, frameRate) && contains(kNtscSizes, size)) {
        return NV_ENC_VUI_VIDEO_FORMAT_NTSC;
    }
    if (contains(kPalRates, frameRate) && contains(kPalSizes, size)) {
        return NV_ENC_VUI_VIDEO_FORMAT_PAL;
    }
    return NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED;
}

NV_ENC_VUI_MATRIX_COEFFS qarnGetMatrixCoeffcNVENC(uint32_t width, uint32_t height,
                                                  NV_ENC_VUI_VIDEO_FORMAT videoFormat) {
    // Size wins over the format: 1920x1080 gets BT.709 even when videoFormat says PAL.
    if (isHighDefinition(width, height)) {
        return NV_ENC_VUI_MATRIX_COEFFS_BT709;
    }
    switch (videoFormat) {
        case NV_ENC_VUI_VIDEO_FORMAT_NTSC:
            return NV_ENC_VUI_MATRIX_COEFFS_SMPTE170M;
        case NV_ENC_VUI_VIDEO_FORMAT_PAL:
            return NV_ENC_VUI_MATRIX_COEFFS_BT470BG;
        default:
            return NV_ENC_VUI_MATRIX_COEFFS_UNSPECIFIED;
    }
}

NV_ENC_VUI_COLOR_PRIMARIES qarnGetColorPrimariesNVENC(NV_ENC_VUI_MATRIX_COEFFS matrix, uint32_t width,
                                                      uint32_t height) {
    // A known matrix settles the primaries before any size test, so 720x480 with a BT.709 matrix
    // gets BT.709 primaries.
    if (matrix == NV_ENC_VUI_MATRIX_COEFFS_BT709) {
        return NV_ENC_VUI_COLOR_PRIMARIES_BT709;
    }
    if (matrix == NV_ENC_VUI_MATRIX_COEFFS_BT2020_NCL || matrix == NV_ENC_VUI_MATRIX_COEFFS_BT2020_CL) {
        return NV_ENC_VUI_COLOR_PRIMARIES_BT2020;
    }
    if (isHighDefinition(width, height)) {
        return NV_ENC_VUI_COLOR_PRIMARIES_BT709;
    }
    // Below high definition only the height decides: 720x480 gives SMPTE 170M, 720x576 gives
    // BT.470BG, 640x360 gives unspecified.
    switch (height) {
        case 240:
        case 480:
        case 488:
            return NV_ENC_VUI_COLOR_PRIMARIES_SMPTE170M;
        case 288:
        case 576:
            return NV_ENC_VUI_COLOR_PRIMARIES_BT470BG;
        default:
            return NV_ENC_VUI_COLOR_PRIMARIES_UNSPECIFIED;
    }
}

}  // namespace nvcsdk_12_1
