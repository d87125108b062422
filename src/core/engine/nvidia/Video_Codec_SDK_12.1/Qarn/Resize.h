// Bilinear scalers of decoded pictures. Pointers are device pointers, pitches in bytes; the work is
// queued on the given stream and the call returns without waiting. A null chroma destination means
// "right after the luma plane" (and the V plane after U for 4:4:4). A failing CUDA runtime call ends
// the process (status 18) with a fatal line naming qarnProcessorId.
#pragma once

#include <cstdint>
#include <string>

#include "QarnKernelCommon.h"

namespace nvcsdk_12_1 {

void ResizeNV12(const std::string& qarnProcessorId, uint8_t* dpDstNv12, int nDstPitch, int nDstWidth,
                int nDstHeight, uint8_t* dpSrcNv12, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                cudaStream_t stream, uint8_t* dpDstNv12UV = nullptr);

void ResizeP016(const std::string& qarnProcessorId, uint8_t* dpDstP016, int nDstPitch, int nDstWidth,
                int nDstHeight, uint8_t* dpSrcP016, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                cudaStream_t stream, uint8_t* dpDstP016UV = nullptr);

void ResizeYUV444P(const std::string& qarnProcessorId, uint8_t* dpDstYUV444P, int nDstPitch, int nDstWidth,
                   int nDstHeight, uint8_t* dpSrcYUV444P, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                   cudaStream_t stream, uint8_t* dpDstYUV444P_U = nullptr, uint8_t* dpDstYUV444P_V = nullptr);

void ResizeYUV444P16(const std::string& qarnProcessorId, uint8_t* dpDstYUV444P16, int nDstPitch,
                     int nDstWidth, int nDstHeight, uint8_t* dpSrcYUV444P16, int nSrcPitch, int nSrcWidth,
                     int nSrcHeight, cudaStream_t stream, uint8_t* dpDstYUV444P16_U = nullptr,
                     uint8_t* dpDstYUV444P16_V = nullptr);

}  // namespace nvcsdk_12_1
