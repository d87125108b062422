// CPU back end of the scalers: the kernels' own per-thread code over the same grid, reading through
// the software texture unit. Shared by the launchers of both builds.
#pragma once

#include "QarnSoftTexture.h"
#include "ResizeKernels.h"

namespace qarn_kernel {

// Scales a semi-planar 4:2:0 picture on the CPU by running ResizeYUV420SPThread for every thread
// of the kernel's grid, with z unused. T is the sample element type, and its maximum normalises
// the linear reads.
template <typename T>
void qarnResizeYUV420SPCpu(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight, const uint8_t* dpSrc,
                           int nSrcPitch, int nSrcWidth, int nSrcHeight, uint8_t* dpDstUV) {
    // The second chroma pointer is null because semi-planar output has a single chroma plane.
    const ResizeParams p = qarnMakeResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth,
                                                nSrcHeight, dpDstUV, nullptr);
    // Luma is read through a one-channel texture and chroma through a two-channel one, so each
    // chroma read returns a U/V pair.
    const QarnSoftLinearTexture<T> texY{
        QarnSoftTexture<T, 1>(qarnResizeYUV420SPLumaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight))};
    const QarnSoftLinearTexture2<T> texUv{
        QarnSoftTexture<T, 2>(qarnResizeYUV420SPChromaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight))};
    qarnRunGrid(qarnResizeYUV420SPGrid(p), qarnResizeYUV420SPBlock(),
                [&](int x, int y, int) { ResizeYUV420SPThread<T>(p, texY, texUv, x, y); });
}

// The 4:4:4 variant builds three one-channel textures, for plane indices 0, 1 and 2, and
// ResizeYUV444PThread reads them over the grid.
template <typename T>
void qarnResizeYUV444PCpu(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight, const uint8_t* dpSrc,
                          int nSrcPitch, int nSrcWidth, int nSrcHeight, uint8_t* dpDstU, uint8_t* dpDstV) {
    const ResizeParams p =
        qarnMakeResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth, nSrcHeight, dpDstU, dpDstV);
    const QarnSoftLinearTexture<T> tex[3] = {
        {QarnSoftTexture<T, 1>(qarnResizeYUV444PShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, 0))},
        {QarnSoftTexture<T, 1>(qarnResizeYUV444PShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, 1))},
        {QarnSoftTexture<T, 1>(qarnResizeYUV444PShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, 2))}};
    qarnRunGrid(qarnResizeYUV444PGrid(p), qarnResizeYUV444PBlock(),
                [&](int x, int y, int) { ResizeYUV444PThread<T>(p, tex[0], tex[1], tex[2], x, y); });
}

}  // namespace qarn_kernel
