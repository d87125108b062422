// Per-thread arithmetic of the layout converters between semi-planar 4:2:0 (NV12/P016) and planar
// 4:4:4. One thread per 2 x 2 luma block; an odd last row or column has no thread. The 16-bit
// variants move whole 16-bit samples, luma included.
#pragma once

#include "QarnKernelCommon.h"

namespace qarn_kernel {

struct ChromaLayoutParams {
    uint8_t* dpDst;
    const uint8_t* dpSrc;
    int nDstPitch;  // bytes
    int nSrcPitch;  // bytes
    int nWidth;
    int nHeight;
};

inline QarnGridDim qarnChromaLayoutBlock() {
    return {32, 16, 1};
}
inline QarnGridDim qarnChromaLayoutGrid(const ChromaLayoutParams& p) {
    return {static_cast<unsigned>((p.nWidth + 31) / 32), static_cast<unsigned>((p.nHeight + 15) / 16), 1};
}

template <typename T>
QARN_HD void qarnCopyLumaBlock(const ChromaLayoutParams& p, int px, int py) {
    for (int j = 0; j < 2; ++j) {
        const T* s = qarnRow<T>(p.dpSrc, p.nSrcPitch, py + j);
        T* d = qarnRow<T>(p.dpDst, p.nDstPitch, py + j);
        d[px] = s[px];
        d[px + 1] = s[px + 1];
    }
}

// NV12toYUV444P_kernel: the source chroma plane starts at row nHeight; the destination planes are
// laid out for the even height (U at nHeight & ~1, V at twice that), which is what the encoder takes.
template <typename T>
QARN_HD void NV12toYUV444PThread(const ChromaLayoutParams& p, int x, int y) {
    if (x >= p.nWidth / 2 || y >= p.nHeight / 2) {
        return;
    }
    const int px = 2 * x;
    const int py = 2 * y;
    qarnCopyLumaBlock<T>(p, px, py);
    const T* uv = qarnRow<T>(p.dpSrc, p.nSrcPitch, p.nHeight + y);
    const T u = uv[px];
    const T v = uv[px + 1];
    const int uRow = p.nHeight & ~1;
    const int vRow = 2 * uRow;
    for (int j = 0; j < 2; ++j) {
        T* du = qarnRow<T>(p.dpDst, p.nDstPitch, uRow + py + j);
        T* dv = qarnRow<T>(p.dpDst, p.nDstPitch, vRow + py + j);
        du[px] = u;
        du[px + 1] = u;
        dv[px] = v;
        dv[px + 1] = v;
    }
}

// YUV444PtoNV12_kernel: each chroma pair is the truncating mean of its 2 x 2 block.
template <typename T>
QARN_HD void YUV444PtoNV12Thread(const ChromaLayoutParams& p, int x, int y) {
    if (x >= p.nWidth / 2 || y >= p.nHeight / 2) {
        return;
    }
    const int px = 2 * x;
    const int py = 2 * y;
    qarnCopyLumaBlock<T>(p, px, py);
    const T* u0 = qarnRow<T>(p.dpSrc, p.nSrcPitch, p.nHeight + py);
    const T* u1 = qarnRow<T>(p.dpSrc, p.nSrcPitch, p.nHeight + py + 1);
    const T* v0 = qarnRow<T>(p.dpSrc, p.nSrcPitch, 2 * p.nHeight + py);
    const T* v1 = qarnRow<T>(p.dpSrc, p.nSrcPitch, 2 * p.nHeight + py + 1);
    T* uv = qarnRow<T>(p.dpDst, p.nDstPitch, (p.nHeight & ~1) + y);
    uv[px] = static_cast<T>((u0[px] + u0[px + 1] + u1[px] + u1[px + 1]) / 4);
    uv[px + 1] = static_cast<T>((v0[px] + v0[px + 1] + v1[px] + v1[px + 1]) / 4);
}

}  // namespace qarn_kernel
