// Per-thread arithmetic of bilinearFilterKernel: each sample is blended with the mean of its four
// diagonal neighbours (one row up and down, nColumnDistance columns left and right: 1 for a plane of
// single samples, 2 for interleaved U/V pairs) by a weight clamped to 0..1. Neighbours outside the
// picture clamp to the edge.
#pragma once

#include "QarnKernelCommon.h"

namespace qarn_kernel {

struct BilinearFilterParams {
    const uint8_t* dpSrc;
    int nSrcPitch;
    uint8_t* dpDst;
    int nDstPitch;
    int nWidth;  // bytes per row
    int nHeight;
    int nColumnDistance;
    float weight;
};

inline BilinearFilterParams qarnMakeBilinearFilterParams(const uint8_t* dpSrc, int nSrcPitch, uint8_t* dpDst,
                                                         int nDstPitch, int nWidth, int nHeight,
                                                         int nColumnDistance, float fWeight) {
    const float w = fWeight < 0.0f ? 0.0f : (fWeight > 1.0f ? 1.0f : fWeight);
    return {dpSrc, nSrcPitch, dpDst, nDstPitch, nWidth, nHeight, nColumnDistance == 2 ? 2 : 1, w};
}
inline QarnGridDim qarnBilinearFilterBlock() {
    return {32, 8, 1};
}
inline QarnGridDim qarnBilinearFilterGrid(const BilinearFilterParams& p) {
    return {static_cast<unsigned>(qarnDivUp(p.nWidth, 32)), static_cast<unsigned>(qarnDivUp(p.nHeight, 8)),
            1};
}

QARN_HD int qarnFilterTap(const BilinearFilterParams& p, int x, int y) {
    // Stay on the same channel of an interleaved pair when clamping horizontally.
    while (x < 0) {
        x += p.nColumnDistance;
    }
    while (x >= p.nWidth) {
        x -= p.nColumnDistance;
    }
    y = y < 0 ? 0 : (y >= p.nHeight ? p.nHeight - 1 : y);
    return qarnRow<uint8_t>(p.dpSrc, p.nSrcPitch, y)[x];
}

QARN_HD void BilinearFilterThread(const BilinearFilterParams& p, int x, int y) {
    if (x >= p.nWidth || y >= p.nHeight) {
        return;
    }
    const int d = p.nColumnDistance;
    const float mean = (qarnFilterTap(p, x - d, y - 1) + qarnFilterTap(p, x + d, y - 1) +
                        qarnFilterTap(p, x - d, y + 1) + qarnFilterTap(p, x + d, y + 1)) /
                       4.0f;
    const float v = (1.0f - p.weight) * qarnRow<uint8_t>(p.dpSrc, p.nSrcPitch, y)[x] + p.weight * mean;
    qarnRow<uint8_t>(p.dpDst, p.nDstPitch, y)[x] = static_cast<uint8_t>(v + 0.5f);
}

}  // namespace qarn_kernel
