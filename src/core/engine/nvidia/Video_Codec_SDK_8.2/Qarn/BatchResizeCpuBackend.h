// CPU back end of the SDK 8.2 nearest-sample batch scaler. The launcher runs the row form: the texel
// of every destination column is found once, then each destination row copies from the one source row
// its threads would read, at the coordinates the per-thread code takes. The grid form runs that
// per-thread code itself over the kernel's grid through the software texture unit; it is the statement
// the row form must match byte for byte.
#pragma once

#include <vector>

#include "BatchResizeKernels.h"
#include "QarnSoftTexture.h"

namespace qarn_kernel {

inline void qarnResizeNV12BatchCpuGrid(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                                       const uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                                       int nBatchSize) {
    const ResizeNV12BatchParams p = qarnMakeResizeNV12BatchParams(dpDst, nDstPitch, nDstWidth, nDstHeight,
                                                                  nSrcWidth, nSrcHeight, nBatchSize);
    const QarnSoftPointTexture<uint8_t> texLuma{QarnSoftTexture<uint8_t, 1>(
        qarnResizeNV12BatchLumaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, nBatchSize))};
    const QarnSoftPointTexture2<uint8_t> texChroma{QarnSoftTexture<uint8_t, 2>(
        qarnResizeNV12BatchChromaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, nBatchSize))};
    const QarnGridDim grid = qarnResizeNV12BatchGrid(p);
    qarnRunGrid(grid, qarnResizeNV12BatchBlock(), [&](int x, int y, int z) {
        ResizeNV12BatchThread(p, texLuma, texChroma, x, y, z, static_cast<int>(grid.z));
    });
}

// ResizeNV12BatchThread row by row: its threads cover nDstWidth / 2 x nDstHeight / 2 blocks of every
// picture, so the odd last column and row stay unwritten.
inline void qarnResizeNV12BatchCpu(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                                   const uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                                   int nBatchSize) {
    const ResizeNV12BatchParams p = qarnMakeResizeNV12BatchParams(dpDst, nDstPitch, nDstWidth, nDstHeight,
                                                                  nSrcWidth, nSrcHeight, nBatchSize);
    const QarnTextureShape luma =
        qarnResizeNV12BatchLumaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, nBatchSize);
    const QarnTextureShape chroma =
        qarnResizeNV12BatchChromaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, nBatchSize);
    const int pairs = nDstWidth > 0 ? nDstWidth / 2 : 0, blockRows = nDstHeight > 0 ? nDstHeight / 2 : 0;
    std::vector<int> lumaColumns(2 * pairs), chromaColumns(pairs);
    for (int c = 0; c < 2 * pairs; ++c) {
        lumaColumns[c] = qarnPointTexel(qarnResizeNV12BatchLumaX(p, c), luma.width);
    }
    for (int x = 0; x < pairs; ++x) {
        chromaColumns[x] = 2 * qarnPointTexel(qarnResizeNV12BatchChromaX(p, x), chroma.width);
    }
    const int dstFrameRows = qarnResizeNV12BatchDstFrameRows(p);
    for (int picture = 0; picture < nBatchSize; ++picture) {
        const int srcRow0 = picture * p.nSrcFrameRows, dstRow0 = picture * dstFrameRows;
        for (int y = 0; y < 2 * blockRows; ++y) {
            const uint8_t* src = qarnRow<uint8_t>(
                luma.base, luma.pitch, qarnPointTexel(qarnResizeNV12BatchLumaY(p, srcRow0, y), luma.height));
            uint8_t* out = qarnRow<uint8_t>(p.dpDst, p.nDstPitch, dstRow0 + y);
            for (int c = 0; c < 2 * pairs; ++c) {
                out[c] = src[lumaColumns[c]];
            }
        }
        for (int y = 0; y < blockRows; ++y) {
            const uint8_t* src =
                qarnRow<uint8_t>(chroma.base, chroma.pitch,
                                 qarnPointTexel(qarnResizeNV12BatchChromaY(p, srcRow0, y), chroma.height));
            uint8_t* out = qarnRow<uint8_t>(p.dpDst, p.nDstPitch, dstRow0 + p.nDstHeight + y);
            for (int x = 0; x < pairs; ++x) {
                out[2 * x] = src[chromaColumns[x]];
                out[2 * x + 1] = src[chromaColumns[x] + 1];
            }
        }
    }
}

}  // namespace qarn_kernel
