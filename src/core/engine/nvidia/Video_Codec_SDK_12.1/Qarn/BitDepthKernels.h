// Per-thread arithmetic of the bit-depth converters: one thread per sample. A 16-bit sample keeps its
// value in the high bits, so widening puts the 8-bit value in the high byte and narrowing keeps it.
#pragma once

#include "QarnKernelCommon.h"

namespace qarn_kernel {

struct BitDepthParams {
    uint8_t* dpDst;
    const uint8_t* dpSrc;
    int nSrcPitch;   // bytes
    int nDestPitch;  // bytes
    int nWidth;      // samples per row
    int nHeight;     // rows
};

inline QarnGridDim qarnBitDepthBlock() {
    return {16, 16, 1};
}
inline QarnGridDim qarnBitDepthGrid(const BitDepthParams& p) {
    return {static_cast<unsigned>((p.nWidth + 15) / 16), static_cast<unsigned>((p.nHeight + 15) / 16), 1};
}

QARN_HD void ConvertUInt8ToUInt16Thread(const BitDepthParams& p, int x, int y) {
    if (x >= p.nWidth || y >= p.nHeight) {
        return;
    }
    qarnRow<uint16_t>(p.dpDst, p.nDestPitch, y)[x] =
        static_cast<uint16_t>(qarnRow<uint8_t>(p.dpSrc, p.nSrcPitch, y)[x] << 8);
}

QARN_HD void ConvertUInt16ToUInt8Thread(const BitDepthParams& p, int x, int y) {
    if (x >= p.nWidth || y >= p.nHeight) {
        return;
    }
    qarnRow<uint8_t>(p.dpDst, p.nDestPitch, y)[x] =
        static_cast<uint8_t>(qarnRow<uint16_t>(p.dpSrc, p.nSrcPitch, y)[x] >> 8);
}

}  // namespace qarn_kernel
