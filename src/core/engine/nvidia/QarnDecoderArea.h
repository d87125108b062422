// What part of the picture a decoder of either build hands out, when asked (the engine asks for
// neither): a crop rectangle in luma samples (left and top inclusive, right and bottom exclusive; all 0:
// the display area) and a resize size (0 x 0: no resize).
#pragma once

#include <cstdint>

#include "QarnNvidiaBuild.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

class QarnRect {
public:
    int32_t l = 0, t = 0, r = 0, b = 0;
};

class QarnDim {
public:
    int32_t w = 0, h = 0;
};

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
