// CPU launchers of the bit-depth converters: the kernels' per-thread code over the same grid.
#include "BitDepth.h"
#include "BitDepthKernels.h"
#include "QarnSoftTexture.h"

using namespace qarn_kernel;

namespace nvcsdk_12_1 {

// Runs on the host. The stream is ignored and the work is finished when the call returns.
void ConvertUInt8ToUInt16(uint8_t* dpUInt8, uint16_t* dpUInt16, int nSrcPitch, int nDestPitch, int nWidth,
                          int nHeight, cudaStream_t) {
    // BitDepthParams takes the destination before the source, both as byte pointers, so the 16-bit
    // surface goes in cast to uint8_t*.
    const BitDepthParams p{
        reinterpret_cast<uint8_t*>(dpUInt16), dpUInt8, nSrcPitch, nDestPitch, nWidth, nHeight};
    // Each (x, y) of the grid runs the kernel's per-thread body once; the third index goes unused.
    qarnRunGrid(qarnBitDepthGrid(p), qarnBitDepthBlock(),
                [&](int x, int y, int) { ConvertUInt8ToUInt16Thread(p, x, y); });
}

void ConvertUInt16ToUInt8(uint16_t* dpUInt16, uint8_t* dpUInt8, int nSrcPitch, int nDestPitch, int nWidth,
                          int nHeight, cudaStream_t) {
    // The roles are swapped here: the 8-bit buffer is the destination and the 16-bit one the
    // read-only source.
    const BitDepthParams p{dpUInt8, reinterpret_cast<const uint8_t*>(dpUInt16), nSrcPitch, nDestPitch, nWidth,
                           nHeight};
    qarnRunGrid(qarnBitDepthGrid(p), qarnBitDepthBlock(),
                [&](int x, int y, int) { ConvertUInt16ToUInt8Thread(p, x, y); });
}

}  // namespace nvcsdk_12_1
