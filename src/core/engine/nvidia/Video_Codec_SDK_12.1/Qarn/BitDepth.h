// Bit-depth converters between 8-bit and 16-bit (high-bit aligned) samples over nHeight rows of nWidth
// samples; the pipeline runs them over a whole surface, chroma rows included. Queued on the stream
// without waiting and without checking the launch.
#pragma once

#include <cstdint>

#include "QarnKernelCommon.h"

namespace nvcsdk_12_1 {

void ConvertUInt8ToUInt16(uint8_t* dpUInt8, uint16_t* dpUInt16, int nSrcPitch, int nDestPitch, int nWidth,
                          int nHeight, cudaStream_t stream);

void ConvertUInt16ToUInt8(uint16_t* dpUInt16, uint8_t* dpUInt8, int nSrcPitch, int nDestPitch, int nWidth,
                          int nHeight, cudaStream_t stream);

}  // namespace nvcsdk_12_1
