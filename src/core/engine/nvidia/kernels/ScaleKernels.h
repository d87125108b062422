// Per-thread arithmetic of the plane scalers Scale (one channel) and Scale_uv (interleaved pairs):
// bilinear reads at (x * fx, y * fy) with fx, fy = source / destination, clamped to 255.
#pragma once

#include "QarnKernelCommon.h"

namespace qarn_kernel {

struct ScaleParams {
    uint8_t* dpDst;
    int nDstPitch;
    int nDstWidth;  // samples (Scale) or pairs (Scale_uv)
    int nDstHeight;
    float fx;
    float fy;
};

inline ScaleParams qarnMakeScaleParams(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                                       int nSrcWidth, int nSrcHeight) {
    return {dpDst,
            nDstPitch,
            nDstWidth,
            nDstHeight,
            static_cast<float>(nSrcWidth) / static_cast<float>(nDstWidth),
            static_cast<float>(nSrcHeight) / static_cast<float>(nDstHeight)};
}
inline QarnGridDim qarnScaleBlock() {
    return {16, 16, 1};
}
inline QarnGridDim qarnScaleGrid(const ScaleParams& p) {
    return {static_cast<unsigned>((p.nDstWidth + 15) / 16), static_cast<unsigned>((p.nDstHeight + 15) / 16),
            1};
}

QARN_HD uint8_t qarnScaleToByte(float v) {
    const float scaled = 255.0f * v;
    return static_cast<uint8_t>(scaled > 255.0f ? 255.0f : scaled);
}

template <typename Tex>
QARN_HD void ScaleThread(const ScaleParams& p, const Tex& tex, int x, int y) {
    if (x >= p.nDstWidth || y >= p.nDstHeight) {
        return;
    }
    qarnRow<uint8_t>(p.dpDst, p.nDstPitch, y)[x] = qarnScaleToByte(tex(x * p.fx, y * p.fy));
}

template <typename Tex2>
QARN_HD void ScaleUvThread(const ScaleParams& p, const Tex2& tex, int x, int y) {
    if (x >= p.nDstWidth || y >= p.nDstHeight) {
        return;
    }
    const QarnFloat2 uv = tex(x * p.fx, y * p.fy);
    uint8_t* row = qarnRow<uint8_t>(p.dpDst, p.nDstPitch, y);
    row[2 * x] = qarnScaleToByte(uv.x);
    row[2 * x + 1] = qarnScaleToByte(uv.y);
}

}  // namespace qarn_kernel

namespace qarn_kernel {

// ScaleYUV420 over a plane scaler scalePlane(dst, dstPitch, dstW, dstH, src, srcPitch, srcW, srcH, bUV):
// luma, then the chroma planes at ((W + 1) / 2, (H + 1) / 2), interleaved or separate.
template <typename ScalePlane>
void qarnScaleYUV420(const ScalePlane& scalePlane, uint8_t* dpDstY, uint8_t* dpDstU, uint8_t* dpDstV,
                     int nDstPitch, int nDstChromaPitch, int nDstWidth, int nDstHeight, uint8_t* dpSrcY,
                     uint8_t* dpSrcU, uint8_t* dpSrcV, int nSrcPitch, int nSrcChromaPitch, int nSrcWidth,
                     int nSrcHeight, bool bSemiplanar) {
    scalePlane(dpDstY, nDstPitch, nDstWidth, nDstHeight, dpSrcY, nSrcPitch, nSrcWidth, nSrcHeight, false);
    const int dstW = (nDstWidth + 1) / 2, dstH = (nDstHeight + 1) / 2;
    const int srcW = (nSrcWidth + 1) / 2, srcH = (nSrcHeight + 1) / 2;
    if (bSemiplanar) {
        scalePlane(dpDstU, nDstChromaPitch, dstW, dstH, dpSrcU, nSrcChromaPitch, srcW, srcH, true);
        return;
    }
    scalePlane(dpDstU, nDstChromaPitch, dstW, dstH, dpSrcU, nSrcChromaPitch, srcW, srcH, false);
    scalePlane(dpDstV, nDstChromaPitch, dstW, dstH, dpSrcV, nSrcChromaPitch, srcW, srcH, false);
}

}  // namespace qarn_kernel
