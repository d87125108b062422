// Per-thread arithmetic of smoothResizeKernel, the smoothing down-scaler: each luma sample is 3/4 the
// mean of the inner 2 x 2 and 1/4 the mean of the outer ring of a 4 x 4 grid spread over the source
// footprint; chroma is taken nearest-sample. One point texture (8-bit, raw reads) over the whole NV12
// source. Destination pixels whose source position lies within one pixel of the right or bottom edge
// are not written: the kernel is meant for reduction.
#pragma once

#include "QarnKernelCommon.h"

namespace qarn_kernel {

struct SmoothResizeParams {
    uint8_t* dpDst;
    int nDstPitch;
    int nDstWidth;
    int nDstHeight;
    int nSrcWidth;
    int nSrcHeight;
    float fx;  // source / destination
    float fy;
};

inline SmoothResizeParams qarnMakeSmoothResizeParams(uint8_t* dpDst, int nDstPitch, int nDstWidth,
                                                     int nDstHeight, int nSrcWidth, int nSrcHeight) {
    return {dpDst,
            nDstPitch,
            nDstWidth,
            nDstHeight,
            nSrcWidth,
            nSrcHeight,
            static_cast<float>(nSrcWidth) / static_cast<float>(nDstWidth),
            static_cast<float>(nSrcHeight) / static_cast<float>(nDstHeight)};
}

inline QarnTextureShape qarnSmoothResizeShape(const uint8_t* src, int pitch, int w, int h) {
    return {src, pitch, w, h * 3 / 2};
}
inline QarnDim qarnSmoothResizeBlock() {
    return {32, 32, 1};
}
inline QarnDim qarnSmoothResizeGrid(const SmoothResizeParams& p) {
    return {static_cast<unsigned>((p.nDstWidth + 32) / 32), static_cast<unsigned>((p.nDstHeight + 32) / 32),
            1};
}

template <typename Tex>
QARN_HD void SmoothResizeThread(const SmoothResizeParams& p, const Tex& tex, int x, int y) {
    if (x >= p.nDstWidth || y >= p.nDstHeight) {
        return;
    }
    const float sx = x * p.fx;
    const float sy = y * p.fy;
    if (!(sx + 1 < p.nSrcWidth && sy + 1 < p.nSrcHeight)) {
        return;
    }
    const float dx = p.fx / 3;
    const float dy = p.fy / 3;
    const float cols[4] = {sx - 2 * dx, sx - dx, sx + dx, sx + 2 * dx};
    const float rows[4] = {sy - 2 * dy, sy - dy, sy + dy, sy + 2 * dy};
    int outer = 0;
    int inner = 0;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const int v = tex(cols[c], rows[r]);
            if ((r == 1 || r == 2) && (c == 1 || c == 2)) {
                inner += v;
            } else {
                outer += v;
            }
        }
    }
    qarnRow<uint8_t>(p.dpDst, p.nDstPitch, y)[x] = static_cast<uint8_t>(outer / 48 + (3 * inner) / 16);
    if ((x & 1) == 0 && (y & 1) == 0) {
        const int c = static_cast<int>(sx) & ~1;
        const float row = p.nSrcHeight + sy / 2;
        uint8_t* chroma = qarnRow<uint8_t>(p.dpDst, p.nDstPitch, p.nDstHeight + y / 2);
        chroma[x] = tex(static_cast<float>(c), row);
        chroma[x + 1] = tex(static_cast<float>(c + 1), row);
    }
}

}  // namespace qarn_kernel
