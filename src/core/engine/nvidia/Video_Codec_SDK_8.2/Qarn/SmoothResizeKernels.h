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
inline QarnGridDim qarnSmoothResizeBlock() {
    return {32, 32, 1};
}
inline QarnGridDim qarnSmoothResizeGrid(const SmoothResizeParams& p) {
    return {static_cast<unsigned>((p.nDstWidth + 32) / 32), static_cast<unsigned>((p.nDstHeight + 32) / 32),
            1};
}

// The shared steps of a thread's work, which the CPU row launcher takes too: the four read
// coordinates spread over the footprint of source position s (scale f) along one axis; whether a
// source position is far enough from the end of an axis of `size` samples to be written; the luma
// value of the ring and inner sums; the chroma pair's first column and its row.
QARN_HD void qarnSmoothResizeTaps(float s, float f, float taps[4]) {
    const float d = f / 3;
    taps[0] = s - 2 * d;
    taps[1] = s - d;
    taps[2] = s + d;
    taps[3] = s + 2 * d;
}
QARN_HD bool qarnSmoothResizeInside(float s, int size) {
    return s + 1 < size;
}
QARN_HD uint8_t qarnSmoothResizeLuma(int outer, int inner) {
    return static_cast<uint8_t>(outer / 48 + (3 * inner) / 16);
}
QARN_HD int qarnSmoothResizeChromaColumn(float sx) {
    return static_cast<int>(sx) & ~1;
}
QARN_HD float qarnSmoothResizeChromaRow(const SmoothResizeParams& p, float sy) {
    return p.nSrcHeight + sy / 2;
}

template <typename Tex>
QARN_HD void SmoothResizeThread(const SmoothResizeParams& p, const Tex& tex, int x, int y) {
    if (x >= p.nDstWidth || y >= p.nDstHeight) {
        return;
    }
    const float sx = x * p.fx;
    const float sy = y * p.fy;
    if (!(qarnSmoothResizeInside(sx, p.nSrcWidth) && qarnSmoothResizeInside(sy, p.nSrcHeight))) {
        return;
    }
    float cols[4], rows[4];
    qarnSmoothResizeTaps(sx, p.fx, cols);
    qarnSmoothResizeTaps(sy, p.fy, rows);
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
    qarnRow<uint8_t>(p.dpDst, p.nDstPitch, y)[x] = qarnSmoothResizeLuma(outer, inner);
    if ((x & 1) == 0 && (y & 1) == 0) {
        const int c = qarnSmoothResizeChromaColumn(sx);
        const float row = qarnSmoothResizeChromaRow(p, sy);
        uint8_t* chroma = qarnRow<uint8_t>(p.dpDst, p.nDstPitch, p.nDstHeight + y / 2);
        chroma[x] = tex(static_cast<float>(c), row);
        chroma[x + 1] = tex(static_cast<float>(c + 1), row);
    }
}

}  // namespace qarn_kernel
