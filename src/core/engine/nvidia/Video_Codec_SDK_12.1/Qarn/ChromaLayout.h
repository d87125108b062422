// Layout converters between semi-planar 4:2:0 and planar 4:4:4 (the pipeline's layout step). Device
// pointers, pitches in bytes, b16bit selects 16-bit samples; queued on the stream without waiting and
// without checking the launch (a launch error shows at the pipeline's next checked CUDA call).
#pragma once

#include <cstdint>

#include "QarnKernelCommon.h"

namespace nvcsdk_12_1 {

void NV12toYUV444P(uint8_t* dpDstYUV444P, uint8_t* dpSrcNV12, int nDstPitch, int nSrcPitch, int nWidth,
                   int nHeight, bool b16bit, cudaStream_t stream);

void YUV444PtoNV12(uint8_t* dpDstNV12, uint8_t* dpSrcYUV444P, int nDstPitch, int nSrcPitch, int nWidth,
                   int nHeight, bool b16bit, cudaStream_t stream);

}  // namespace nvcsdk_12_1
