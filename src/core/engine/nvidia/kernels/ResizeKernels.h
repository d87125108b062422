// Per-thread arithmetic of the bilinear scalers of semi-planar 4:2:0 (NV12, P016) and planar 4:4:4
// pictures, shared by the CUDA kernels and the CPU launchers. The source is read through linear
// textures (normalised float reads), so a sample comes back in 0..1 and is scaled by the sample's
// maximum and truncated on the way out.
#pragma once

#include "QarnKernelCommon.h"

namespace qarn_kernel {

struct ResizeParams {
    uint8_t* dpDst;   // luma (Y plane)
    uint8_t* dpDstU;  // chroma plane (4:2:0: the interleaved UV plane)
    uint8_t* dpDstV;  // 4:4:4 only
    int nDstPitch;    // bytes, all planes
    int nDstWidth;
    int nDstHeight;
    float fx;  // destination / source
    float fy;
};

// Missing plane pointers follow the luma plane at the destination's pitch.
inline ResizeParams qarnMakeResizeParams(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                                         int nSrcWidth, int nSrcHeight, uint8_t* dpDstU, uint8_t* dpDstV) {
    ResizeParams p;
    p.dpDst = dpDst;
    p.dpDstU = dpDstU ? dpDstU : dpDst + static_cast<long long>(nDstPitch) * nDstHeight;
    p.dpDstV = dpDstV ? dpDstV : dpDst + 2LL * nDstPitch * nDstHeight;
    p.nDstPitch = nDstPitch;
    p.nDstWidth = nDstWidth;
    p.nDstHeight = nDstHeight;
    p.fx = static_cast<float>(nDstWidth) / static_cast<float>(nSrcWidth);
    p.fy = static_cast<float>(nDstHeight) / static_cast<float>(nSrcHeight);
    return p;
}

// ResizeYUV420SP_Kernel: texY covers the luma plane (one channel); texUv covers the same memory as
// pairs, nSrcHeight + ceil(nSrcHeight / 2) rows high, so that its row nSrcHeight + j is chroma row j.
inline QarnTextureShape qarnResizeYUV420SPLumaShape(const uint8_t* src, int pitch, int w, int h) {
    return {src, pitch, w, h};
}
inline QarnTextureShape qarnResizeYUV420SPChromaShape(const uint8_t* src, int pitch, int w, int h) {
    return {src, pitch, w / 2, h + (h + 1) / 2};
}
inline QarnGridDim qarnResizeYUV420SPBlock() {
    return {16, 16, 1};
}
inline QarnGridDim qarnResizeYUV420SPGrid(const ResizeParams& p) {
    return {static_cast<unsigned>((p.nDstWidth + 31) / 32), static_cast<unsigned>((p.nDstHeight + 31) / 32),
            1};
}

// Where a destination sample reads its plane: column x and row y of the luma plane; row y of a chroma
// plane whose rows follow `rowsAbove` destination rows (read half a row lower). Both the kernels and the
// CPU row launchers take their coordinates from here.
QARN_HD float qarnResizeSourceX(const ResizeParams& p, int x) {
    return x / p.fx;
}
QARN_HD float qarnResizeSourceY(const ResizeParams& p, int y) {
    return y / p.fy;
}
QARN_HD float qarnResizeChromaSourceY(const ResizeParams& p, int rowsAbove, int y) {
    return (rowsAbove + y) / p.fy + 0.5f;
}

// A normalised read (0..1) as a sample: scaled by the sample's maximum and truncated.
template <typename T>
QARN_HD T qarnResizeSample(float v) {
    return static_cast<T>(QarnSampleMax<T>::value * v);
}

// One thread per 2 x 2 luma block and its chroma pair.
template <typename T, typename TexY, typename TexUv>
QARN_HD void ResizeYUV420SPThread(const ResizeParams& p, const TexY& texY, const TexUv& texUv, int x, int y) {
    if (x >= p.nDstWidth / 2 || y >= p.nDstHeight / 2) {
        return;
    }
    const int px = 2 * x;
    const int py = 2 * y;
    for (int j = 0; j < 2; ++j) {
        T* row = qarnRow<T>(p.dpDst, p.nDstPitch, py + j);
        for (int i = 0; i < 2; ++i) {
            row[px + i] =
                qarnResizeSample<T>(texY(qarnResizeSourceX(p, px + i), qarnResizeSourceY(p, py + j)));
        }
    }
    const QarnFloat2 uv = texUv(qarnResizeSourceX(p, x), qarnResizeChromaSourceY(p, p.nDstHeight, y));
    T* chroma = qarnRow<T>(p.dpDstU, p.nDstPitch, y);
    chroma[px] = qarnResizeSample<T>(uv.x);
    chroma[px + 1] = qarnResizeSample<T>(uv.y);
}

// ResizeYUV444P_Kernel: three one-channel textures over the same memory, nSrcHeight, 2 x nSrcHeight and
// 3 x nSrcHeight rows high; the chroma planes are addressed past the planes above them.
inline QarnTextureShape qarnResizeYUV444PShape(const uint8_t* src, int pitch, int w, int h, int plane) {
    return {src, pitch, w, h * (plane + 1)};
}
inline QarnGridDim qarnResizeYUV444PBlock() {
    return {16, 16, 1};
}
inline QarnGridDim qarnResizeYUV444PGrid(const ResizeParams& p) {
    return {static_cast<unsigned>((p.nDstWidth + 15) / 16), static_cast<unsigned>((p.nDstHeight + 15) / 16),
            1};
}

// One thread per pixel, plane k's rows following k x nDstHeight destination rows.
template <typename T, typename Tex>
QARN_HD void ResizeYUV444PThread(const ResizeParams& p, const Tex& texY, const Tex& texU, const Tex& texV,
                                 int x, int y) {
    if (x >= p.nDstWidth || y >= p.nDstHeight) {
        return;
    }
    const float sx = qarnResizeSourceX(p, x);
    qarnRow<T>(p.dpDst, p.nDstPitch, y)[x] = qarnResizeSample<T>(texY(sx, qarnResizeSourceY(p, y)));
    qarnRow<T>(p.dpDstU, p.nDstPitch, y)[x] =
        qarnResizeSample<T>(texU(sx, qarnResizeChromaSourceY(p, p.nDstHeight, y)));
    qarnRow<T>(p.dpDstV, p.nDstPitch, y)[x] =
        qarnResizeSample<T>(texV(sx, qarnResizeChromaSourceY(p, 2 * p.nDstHeight, y)));
}

}  // namespace qarn_kernel
