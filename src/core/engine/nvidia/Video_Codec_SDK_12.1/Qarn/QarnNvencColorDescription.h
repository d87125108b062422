// Colour description of the encoded stream's VUI when the decoded stream leaves it unspecified: guessed
// from the frame rate and the picture size as broadcast formats use them.
#pragma once

#include <nvEncodeAPI.h>

#include <cstdint>
#include <utility>

namespace nvcsdk_12_1 {

// NTSC or PAL for the standard-definition sizes at their frame rates, else UNSPECIFIED. Rates and sizes
// compare as exact pairs: (30000, 1001) is NTSC, (60000, 2002) is not.
NV_ENC_VUI_VIDEO_FORMAT qarnGetVideoFormatNVENC(std::pair<uint32_t, uint32_t> frameRate,
                                                std::pair<uint32_t, uint32_t> size);

NV_ENC_VUI_MATRIX_COEFFS qarnGetMatrixCoeffcNVENC(uint32_t width, uint32_t height,
                                                  NV_ENC_VUI_VIDEO_FORMAT videoFormat);

NV_ENC_VUI_COLOR_PRIMARIES qarnGetColorPrimariesNVENC(NV_ENC_VUI_MATRIX_COEFFS matrix, uint32_t width,
                                                      uint32_t height);

}  // namespace nvcsdk_12_1
