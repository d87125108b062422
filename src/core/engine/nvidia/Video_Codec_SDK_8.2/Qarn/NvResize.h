// Scalers and the narrowing converter of the SDK 8.2 engine. Device pointers, pitches in bytes. The
// scalers queue their work on the given stream and return without waiting; a failing CUDA runtime
// call (texture objects, the launch) ends the process (status 18) with a fatal line naming
// qarnProcessorId. p016toNV12 runs on the default stream and is not checked.
#pragma once

#include <cstdint>
#include <string>

#include "QarnKernelCommon.h"

namespace nvcsdk_8_2 {

// Nearest-sample scaling of NV12 (any filter but the smoothing one). The engine passes a batch of 1.
void resizeNV12Batch(const std::string& qarnProcessorId, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth,
                     int nSrcHeight, uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                     int nBatchSize, cudaStream_t stream);

// Smoothing down-scaler of NV12 (filter "smooth_downscaling").
void smoothResize(const std::string& qarnProcessorId, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth,
                  int nSrcHeight, uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                  cudaStream_t stream);

// P016 to NV12 by keeping the high byte, over the whole surface.
void p016toNV12(uint8_t* dpSrc, int nSrcPitch, int nDstPitch, int nSrcWidth, int nSrcHeight, uint8_t* dpDst);

}  // namespace nvcsdk_8_2
