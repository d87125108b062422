// CPU back end of the scalers, shared by the launchers of both builds. The launchers run the row form:
// every row of a plane read through QarnSoftLinearRows at the coordinates the kernels' per-thread code
// takes, converted as it converts them. The grid form runs that per-thread code itself over the kernel's
// grid through the software texture unit; it is the statement the row form must match byte for byte.
#pragma once

#include <string>

#include "QarnSoftLinearRows.h"
#include "QarnSoftTexture.h"
#include "ResizeKernels.h"

namespace qarn_kernel {

template <typename T>
void qarnResizeYUV420SPCpuGrid(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                               const uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                               uint8_t* dpDstUV) {
    const ResizeParams p = qarnMakeResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth,
                                                nSrcHeight, dpDstUV, nullptr);
    const QarnSoftLinearTexture<T> texY{
        QarnSoftTexture<T, 1>(qarnResizeYUV420SPLumaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight))};
    const QarnSoftLinearTexture2<T> texUv{
        QarnSoftTexture<T, 2>(qarnResizeYUV420SPChromaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight))};
    qarnRunGrid(qarnResizeYUV420SPGrid(p), qarnResizeYUV420SPBlock(),
                [&](int x, int y, int) { ResizeYUV420SPThread<T>(p, texY, texUv, x, y); });
}

template <typename T>
void qarnResizeYUV444PCpuGrid(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                              const uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                              uint8_t* dpDstU, uint8_t* dpDstV) {
    const ResizeParams p =
        qarnMakeResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth, nSrcHeight, dpDstU, dpDstV);
    const QarnSoftLinearTexture<T> tex[3] = {
        {QarnSoftTexture<T, 1>(qarnResizeYUV444PShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, 0))},
        {QarnSoftTexture<T, 1>(qarnResizeYUV444PShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, 1))},
        {QarnSoftTexture<T, 1>(qarnResizeYUV444PShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, 2))}};
    qarnRunGrid(qarnResizeYUV444PGrid(p), qarnResizeYUV444PBlock(),
                [&](int x, int y, int) { ResizeYUV444PThread<T>(p, tex[0], tex[1], tex[2], x, y); });
}

// Rows 0..rows-1 of one destination plane: row y reads `source` at rowY(y), and column c of it lands
// in output samples Channels x c onwards.
template <typename T, int Channels, typename RowY>
void qarnResizePlaneRows(QarnSoftLinearRows<T, Channels>& source, uint8_t* dpDst, int nDstPitch, int columns,
                         int rows, const RowY& rowY) {
    for (int y = 0; y < rows; ++y) {
        const float* v = source.row(rowY(y));
        T* out = qarnRow<T>(dpDst, nDstPitch, y);
        for (int k = 0; k < columns * Channels; ++k) {
            out[k] = qarnResizeSample<T>(v[k]);
        }
    }
}

// ResizeYUV420SPThread row by row: its threads cover nDstWidth / 2 x nDstHeight / 2 blocks, so the odd
// last column and row stay unwritten.
template <typename T>
void qarnResizeYUV420SPCpu(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight, const uint8_t* dpSrc,
                           int nSrcPitch, int nSrcWidth, int nSrcHeight, uint8_t* dpDstUV) {
    const ResizeParams p = qarnMakeResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth,
                                                nSrcHeight, dpDstUV, nullptr);
    const int pairs = nDstWidth / 2, blockRows = nDstHeight / 2;
    const auto sourceX = [&](int x) { return qarnResizeSourceX(p, x); };
    QarnSoftLinearRows<T, 1> luma(qarnResizeYUV420SPLumaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight),
                                  2 * pairs, sourceX);
    qarnResizePlaneRows(luma, p.dpDst, p.nDstPitch, 2 * pairs, 2 * blockRows,
                        [&](int y) { return qarnResizeSourceY(p, y); });
    QarnSoftLinearRows<T, 2> chroma(qarnResizeYUV420SPChromaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight),
                                    pairs, sourceX);
    qarnResizePlaneRows(chroma, p.dpDstU, p.nDstPitch, pairs, blockRows,
                        [&](int y) { return qarnResizeChromaSourceY(p, p.nDstHeight, y); });
}

// ResizeYUV444PThread row by row, plane after plane.
template <typename T>
void qarnResizeYUV444PCpu(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight, const uint8_t* dpSrc,
                          int nSrcPitch, int nSrcWidth, int nSrcHeight, uint8_t* dpDstU, uint8_t* dpDstV) {
    const ResizeParams p =
        qarnMakeResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth, nSrcHeight, dpDstU, dpDstV);
    const int columns = nDstWidth > 0 ? nDstWidth : 0, rows = nDstHeight > 0 ? nDstHeight : 0;
    const auto sourceX = [&](int x) { return qarnResizeSourceX(p, x); };
    uint8_t* const planes[3] = {p.dpDst, p.dpDstU, p.dpDstV};
    for (int plane = 0; plane < 3; ++plane) {
        QarnSoftLinearRows<T, 1> source(
            qarnResizeYUV444PShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, plane), columns, sourceX);
        qarnResizePlaneRows(source, planes[plane], p.nDstPitch, columns, rows, [&](int y) {
            return plane == 0 ? qarnResizeSourceY(p, y) : qarnResizeChromaSourceY(p, plane * p.nDstHeight, y);
        });
    }
}

// The launchers' form (ScalerLaunchers.h): the CPU runs at once, so it needs neither the processor id
// of a fatal report nor the stream.
template <typename T>
void qarnResizeYUV420SP(const std::string&, uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                        uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight, cudaStream_t,
                        uint8_t* dpDstUV) {
    qarnResizeYUV420SPCpu<T>(dpDst, nDstPitch, nDstWidth, nDstHeight, dpSrc, nSrcPitch, nSrcWidth, nSrcHeight,
                             dpDstUV);
}

template <typename T>
void qarnResizeYUV444P(const std::string&, uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                       uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight, cudaStream_t,
                       uint8_t* dpDstU, uint8_t* dpDstV) {
    qarnResizeYUV444PCpu<T>(dpDst, nDstPitch, nDstWidth, nDstHeight, dpSrc, nSrcPitch, nSrcWidth, nSrcHeight,
                            dpDstU, dpDstV);
}

}  // namespace qarn_kernel
