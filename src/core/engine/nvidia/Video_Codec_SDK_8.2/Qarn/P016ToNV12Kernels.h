// Per-thread arithmetic of p016toNV12Kernel: keeps the high byte of every 16-bit sample of a whole
// P016 surface (luma and interleaved chroma rows alike).
#pragma once

#include "QarnKernelCommon.h"

namespace qarn_kernel {

struct P016ToNV12Params {
    const uint8_t* dpSrc;
    int nSrcPitch;  // bytes
    uint8_t* dpDst;
    int nDstPitch;  // bytes
    int nWidth;     // samples per row
    int nRows;      // nSrcHeight x 3 / 2
};

inline P016ToNV12Params qarnMakeP016ToNV12Params(const uint8_t* dpSrc, int nSrcPitch, uint8_t* dpDst,
                                                 int nDstPitch, int nSrcWidth, int nSrcHeight) {
    return {dpSrc, nSrcPitch, dpDst, nDstPitch, nSrcWidth, nSrcHeight * 3 / 2};
}
inline QarnGridDim qarnP016ToNV12Block() {
    return {32, 32, 1};
}
inline QarnGridDim qarnP016ToNV12Grid(const P016ToNV12Params& p) {
    return {static_cast<unsigned>((p.nWidth + 32) / 32), static_cast<unsigned>((p.nRows + 32) / 32), 1};
}

QARN_HD void P016ToNV12Thread(const P016ToNV12Params& p, int x, int y) {
    if (x >= p.nWidth || y >= p.nRows) {
        return;
    }
    qarnRow<uint8_t>(p.dpDst, p.nDstPitch, y)[x] =
        static_cast<uint8_t>(qarnRow<uint16_t>(p.dpSrc, p.nSrcPitch, y)[x] >> 8);
}

}  // namespace qarn_kernel
