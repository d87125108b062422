// Plane scalers kept for other users of the library (the pipeline scales with Resize.h). 8-bit
// samples, device pointers, pitches in bytes; queued on the stream without waiting. A failing CUDA
// runtime call ends the process (status 18).
#pragma once

#include <cstdint>
#include <string>

#include "QarnKernelCommon.h"

namespace nvcsdk_12_1 {

// One plane; with bUVPlane it holds interleaved U/V pairs and the widths count pairs.
void ScaleKernelLaunch(const std::string& qarnProcessorId, uint8_t* dpDst, int nDstPitch, int nDstWidth,
                       int nDstHeight, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                       bool bUVPlane, cudaStream_t stream = nullptr);

// A 4:2:0 picture, planar (Y, U, V) or, with bSemiplanar, NV12 (Y and the UV plane in dpDstU/dpSrcU;
// the V pointers are ignored). Chroma planes are (W + 1) / 2 x (H + 1) / 2.
void ScaleYUV420(const std::string& qarnProcessorId, uint8_t* dpDstY, uint8_t* dpDstU, uint8_t* dpDstV,
                 int nDstPitch, int nDstChromaPitch, int nDstWidth, int nDstHeight, uint8_t* dpSrcY,
                 uint8_t* dpSrcU, uint8_t* dpSrcV, int nSrcPitch, int nSrcChromaPitch, int nSrcWidth,
                 int nSrcHeight, bool bSemiplanar, cudaStream_t stream = nullptr);

}  // namespace nvcsdk_12_1
