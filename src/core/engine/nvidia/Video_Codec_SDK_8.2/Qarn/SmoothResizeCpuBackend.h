// CPU back end of the SDK 8.2 smoothing down-scaler. The launcher runs the row form: the four texel
// columns of every destination column and the four texel rows of every destination row are found once,
// at the coordinates the per-thread code takes. The grid form runs that per-thread code itself over the
// kernel's grid through the software texture unit; it is the statement the row form must match byte for
// byte.
#pragma once

#include <vector>

#include "QarnSoftTexture.h"
#include "SmoothResizeKernels.h"

namespace qarn_kernel {

inline void qarnSmoothResizeCpuGrid(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                                    const uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight) {
    const SmoothResizeParams p =
        qarnMakeSmoothResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth, nSrcHeight);
    const QarnSoftPointTexture<uint8_t> tex{
        QarnSoftTexture<uint8_t, 1>(qarnSmoothResizeShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight))};
    qarnRunGrid(qarnSmoothResizeGrid(p), qarnSmoothResizeBlock(),
                [&](int x, int y, int) { SmoothResizeThread(p, tex, x, y); });
}

// SmoothResizeThread row by row: the same pixels written (those far enough from the source's right
// and bottom edges; chroma pairs from even columns and rows), the same texels summed.
inline void qarnSmoothResizeCpu(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                                const uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight) {
    const SmoothResizeParams p =
        qarnMakeSmoothResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth, nSrcHeight);
    const QarnTextureShape shape = qarnSmoothResizeShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight);
    struct Column {
        bool inside;
        int texels[4];
        int chroma[2];  // the pair's texels, even columns only
    };
    std::vector<Column> columns(nDstWidth > 0 ? nDstWidth : 0);
    for (int x = 0; x < static_cast<int>(columns.size()); ++x) {
        Column& column = columns[x];
        const float sx = x * p.fx;
        column.inside = qarnSmoothResizeInside(sx, p.nSrcWidth);
        float taps[4];
        qarnSmoothResizeTaps(sx, p.fx, taps);
        for (int k = 0; k < 4; ++k) {
            column.texels[k] = qarnPointTexel(taps[k], shape.width);
        }
        const int c = qarnSmoothResizeChromaColumn(sx);
        column.chroma[0] = qarnPointTexel(static_cast<float>(c), shape.width);
        column.chroma[1] = qarnPointTexel(static_cast<float>(c + 1), shape.width);
    }
    for (int y = 0; y < nDstHeight; ++y) {
        const float sy = y * p.fy;
        if (!qarnSmoothResizeInside(sy, p.nSrcHeight)) {
            continue;
        }
        float taps[4];
        qarnSmoothResizeTaps(sy, p.fy, taps);
        const uint8_t* src[4];
        for (int k = 0; k < 4; ++k) {
            src[k] = qarnRow<uint8_t>(shape.base, shape.pitch, qarnPointTexel(taps[k], shape.height));
        }
        uint8_t* out = qarnRow<uint8_t>(p.dpDst, p.nDstPitch, y);
        for (int x = 0; x < static_cast<int>(columns.size()); ++x) {
            const Column& column = columns[x];
            if (!column.inside) {
                continue;
            }
            const int* t = column.texels;
            const int inner = src[1][t[1]] + src[1][t[2]] + src[2][t[1]] + src[2][t[2]];
            const int outer = src[0][t[0]] + src[0][t[1]] + src[0][t[2]] + src[0][t[3]] + src[1][t[0]] +
                              src[1][t[3]] + src[2][t[0]] + src[2][t[3]] + src[3][t[0]] + src[3][t[1]] +
                              src[3][t[2]] + src[3][t[3]];
            out[x] = qarnSmoothResizeLuma(outer, inner);
        }
        if ((y & 1) != 0) {
            continue;
        }
        const uint8_t* chromaSrc = qarnRow<uint8_t>(
            shape.base, shape.pitch, qarnPointTexel(qarnSmoothResizeChromaRow(p, sy), shape.height));
        uint8_t* chroma = qarnRow<uint8_t>(p.dpDst, p.nDstPitch, p.nDstHeight + y / 2);
        for (int x = 0; x < static_cast<int>(columns.size()); x += 2) {
            if (columns[x].inside) {
                chroma[x] = chromaSrc[columns[x].chroma[0]];
                chroma[x + 1] = chromaSrc[columns[x].chroma[1]];
            }
        }
    }
}

}  // namespace qarn_kernel
