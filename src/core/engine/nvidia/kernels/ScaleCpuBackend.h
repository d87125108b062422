// CPU back end of the plane scalers, shared by the launchers of both builds.
#pragma once

#include <string>

#include "QarnSoftTexture.h"
#include "ScaleKernels.h"

namespace qarn_kernel {

// Runs the Scale or Scale_uv per-thread code over the whole kernel grid on the CPU before
// returning; with bUVPlane, both widths count U/V pairs, not bytes.
inline void qarnScalePlaneCpu(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                              const uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                              bool bUVPlane) {
    // With a zero destination width or height the grid has no threads, so the infinite factors
    // this division gives are never used.
    const ScaleParams p = qarnMakeScaleParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth, nSrcHeight);
    const QarnTextureShape shape{dpSrc, nSrcPitch, nSrcWidth, nSrcHeight};
    if (bUVPlane) {
        const QarnSoftLinearTexture2<uint8_t> tex{QarnSoftTexture<uint8_t, 2>(shape)};
        // The grid is rounded up to whole 16 x 16 blocks: a width of 100 runs 112 columns, and
        // threads 100 to 111 return without writing.
        qarnRunGrid(qarnScaleGrid(p), qarnScaleBlock(),
                    [&](int x, int y, int) { ScaleUvThread(p, tex, x, y); });
    } else {
        const QarnSoftLinearTexture<uint8_t> tex{QarnSoftTexture<uint8_t, 1>(shape)};
        qarnRunGrid(qarnScaleGrid(p), qarnScaleBlock(),
                    [&](int x, int y, int) { ScaleThread(p, tex, x, y); });
    }
}

// The launchers' form (ScalerLaunchers.h).
inline void qarnScalePlane(const std::string&, uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                           uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight, bool bUVPlane,
                           cudaStream_t) {
    // Works synchronously, so the processor id and the stream are not used.
    qarnScalePlaneCpu(dpDst, nDstPitch, nDstWidth, nDstHeight, dpSrc, nSrcPitch, nSrcWidth, nSrcHeight,
                      bUVPlane);
}

}  // namespace qarn_kernel
