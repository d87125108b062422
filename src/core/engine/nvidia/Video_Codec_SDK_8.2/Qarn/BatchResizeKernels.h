// Per-thread arithmetic of resizeNV12BatchKernel: nearest-sample scaling of NV12 through point
// textures (raw element reads). One thread per 2 x 2 luma block and its chroma pair; a last odd row or
// column of the destination has no thread.
#pragma once

#include "QarnKernelCommon.h"

namespace qarn_kernel {

struct ResizeNV12BatchParams {
    uint8_t* dpDst;
    int nDstPitch;
    int nDstWidth;
    int nDstHeight;
    int nSrcFrameRows;  // texture rows per source picture: ceil(nSrcHeight x 3 / 2)
    int nBatchSize;
    float fx;  // source / destination
    float fy;
};

inline ResizeNV12BatchParams qarnMakeResizeNV12BatchParams(uint8_t* dpDst, int nDstPitch, int nDstWidth,
                                                           int nDstHeight, int nSrcWidth, int nSrcHeight,
                                                           int nBatchSize) {
    return {dpDst,
            nDstPitch,
            nDstWidth,
            nDstHeight,
            (nSrcHeight * 3 + 1) / 2,
            nBatchSize,
            static_cast<float>(nSrcWidth) / static_cast<float>(nDstWidth),
            static_cast<float>(nSrcHeight) / static_cast<float>(nDstHeight)};
}

// texLuma: one 8-bit channel, nSrcWidth wide; texChroma: pairs, nSrcWidth / 2 wide; both span the
// whole batch of NV12 pictures.
inline QarnTextureShape qarnResizeNV12BatchLumaShape(const uint8_t* src, int pitch, int w, int h, int batch) {
    return {src, pitch, w, (h * 3 + 1) / 2 * batch};
}
inline QarnTextureShape qarnResizeNV12BatchChromaShape(const uint8_t* src, int pitch, int w, int h,
                                                       int batch) {
    return {src, pitch, w / 2, (h * 3 + 1) / 2 * batch};
}
inline QarnGridDim qarnResizeNV12BatchBlock() {
    return {32, 32, 1};
}
inline QarnGridDim qarnResizeNV12BatchGrid(const ResizeNV12BatchParams& p) {
    return {static_cast<unsigned>((p.nDstWidth / 2 + 32) / 32),
            static_cast<unsigned>((p.nDstHeight / 2 + 32) / 32),
            static_cast<unsigned>(p.nBatchSize < 32 ? p.nBatchSize : 32)};
}

// Where a thread reads: luma at whole texels (destination column x / row y of the picture whose
// texture rows start at srcRow0), the chroma pair of column pair x / chroma row y at fractional
// coordinates. The CPU row launcher takes its reads from here too.
QARN_HD float qarnResizeNV12BatchLumaX(const ResizeNV12BatchParams& p, int x) {
    return static_cast<float>(static_cast<int>(x * p.fx));
}
QARN_HD float qarnResizeNV12BatchLumaY(const ResizeNV12BatchParams& p, int srcRow0, int y) {
    return static_cast<float>(srcRow0 + static_cast<int>(y * p.fy));
}
QARN_HD float qarnResizeNV12BatchChromaX(const ResizeNV12BatchParams& p, int x) {
    return x * p.fx;
}
QARN_HD float qarnResizeNV12BatchChromaY(const ResizeNV12BatchParams& p, int srcRow0, int y) {
    return p.fy * (p.nDstHeight + y) + srcRow0;
}
// Destination rows per picture of the batch.
QARN_HD int qarnResizeNV12BatchDstFrameRows(const ResizeNV12BatchParams& p) {
    return 3 * p.nDstHeight / 2;
}

// z is the thread's picture slot and zStride the grid's depth: later pictures of a larger batch are
// taken in further passes, each one picture (source and destination) further down.
template <typename TexLuma, typename TexChroma>
QARN_HD void ResizeNV12BatchThread(const ResizeNV12BatchParams& p, const TexLuma& texLuma,
                                   const TexChroma& texChroma, int x, int y, int z, int zStride) {
    if (2 * y + 1 >= p.nDstHeight || 2 * x + 1 >= p.nDstWidth) {
        return;
    }
    const int dstFrameRows = qarnResizeNV12BatchDstFrameRows(p);
    for (int picture = z; picture < p.nBatchSize; picture += zStride) {
        const int srcRow0 = picture * p.nSrcFrameRows;
        const int dstRow0 = picture * dstFrameRows;
        for (int j = 0; j < 2; ++j) {
            const float sy = qarnResizeNV12BatchLumaY(p, srcRow0, 2 * y + j);
            uint8_t* row = qarnRow<uint8_t>(p.dpDst, p.nDstPitch, dstRow0 + 2 * y + j);
            for (int i = 0; i < 2; ++i) {
                row[2 * x + i] = texLuma(qarnResizeNV12BatchLumaX(p, 2 * x + i), sy);
            }
        }
        const QarnPair<uint8_t> uv =
            texChroma(qarnResizeNV12BatchChromaX(p, x), qarnResizeNV12BatchChromaY(p, srcRow0, y));
        uint8_t* chroma = qarnRow<uint8_t>(p.dpDst, p.nDstPitch, dstRow0 + p.nDstHeight + y);
        chroma[2 * x] = uv.x;
        chroma[2 * x + 1] = uv.y;
    }
}

}  // namespace qarn_kernel
