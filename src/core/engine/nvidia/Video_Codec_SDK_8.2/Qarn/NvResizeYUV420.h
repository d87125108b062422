// Further scalers of the SDK 8.2 library, not called by its engine: the bilinear NV12/P016 scaler of
// the SDK 12.1 build (kernel Resize), the plane scaler pair for 4:2:0 pictures, and the diagonal
// smoothing filter. Device pointers, pitches in bytes; queued on the stream without waiting; a failing
// CUDA runtime call ends the process (status 18).
#pragma once

#include <cstdint>
#include <string>

#include "QarnKernelCommon.h"

namespace nvcsdk_8_2 {

void ResizeNv12(const std::string& qarnProcessorId, uint8_t* dpDstNv12, int nDstPitch, int nDstWidth,
                int nDstHeight, uint8_t* dpSrcNv12, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                cudaStream_t stream = nullptr, uint8_t* dpDstNv12UV = nullptr);

void ResizeP016(const std::string& qarnProcessorId, uint8_t* dpDstP016, int nDstPitch, int nDstWidth,
                int nDstHeight, uint8_t* dpSrcP016, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                cudaStream_t stream = nullptr, uint8_t* dpDstP016UV = nullptr);

// Planar (Y, U, V) or, with bSemiplanar, NV12 (the UV plane in dpDstU/dpSrcU). Chroma planes are
// (W + 1) / 2 x (H + 1) / 2.
void ScaleYUV420(const std::string& qarnProcessorId, uint8_t* dpDstY, uint8_t* dpDstU, uint8_t* dpDstV,
                 int nDstPitch, int nDstChromaPitch, int nDstWidth, int nDstHeight, uint8_t* dpSrcY,
                 uint8_t* dpSrcU, uint8_t* dpSrcV, int nSrcPitch, int nSrcChromaPitch, int nSrcWidth,
                 int nSrcHeight, bool bSemiplanar, cudaStream_t stream = nullptr);

// One 8-bit plane of nWidth bytes per row; nColumnDistance 1 (plain samples) or 2 (U/V pairs).
void bilinearFilter(uint8_t* dpSrc, int nSrcPitch, uint8_t* dpDst, int nDstPitch, int nWidth, int nHeight,
                    int nColumnDistance, float fWeight, cudaStream_t stream = nullptr);

}  // namespace nvcsdk_8_2
