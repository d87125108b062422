// Colour-matrix conversions between YUV and RGB, kept for other users of the library (the pipeline
// does not convert colour). COLOR32 is BGRA32 or RGBA32, COLOR64 is BGRA64 or RGBA64; planar output
// is three 8-bit planes in the colour type's order (B, G, R or R, G, B). iMatrix is the colour standard
// (see ColorMatrix.h). Each call first sets the library's matrix (SetMatYuv2Rgb / SetMatRgb2Yuv),
// then queues the conversion on the stream without waiting.
#pragma once

#include <cstdint>

#include "ColorSpaceKernels.h"
#include "QarnKernelCommon.h"

namespace nvcsdk_12_1 {

using qarn_kernel::BGRA32;
using qarn_kernel::BGRA64;
using qarn_kernel::RGBA32;
using qarn_kernel::RGBA64;

void GetConstants(int iMatrix, float& wr, float& wb, int& black, int& white, int& max);
void SetMatYuv2Rgb(int iMatrix);
void SetMatRgb2Yuv(int iMatrix);

template <class COLOR32>
void Nv12ToColor32(uint8_t* dpNv12, int nNv12Pitch, uint8_t* dpBgra, int nBgraPitch, int nWidth, int nHeight,
                   int iMatrix = 0, cudaStream_t stream = nullptr);
template <class COLOR64>
void Nv12ToColor64(uint8_t* dpNv12, int nNv12Pitch, uint8_t* dpBgra, int nBgraPitch, int nWidth, int nHeight,
                   int iMatrix = 0, cudaStream_t stream = nullptr);
template <class COLOR32>
void YUV444ToColor32(uint8_t* dpYUV444, int nPitch, uint8_t* dpBgra, int nBgraPitch, int nWidth, int nHeight,
                     int iMatrix = 0, cudaStream_t stream = nullptr);
template <class COLOR64>
void YUV444ToColor64(uint8_t* dpYUV444, int nPitch, uint8_t* dpBgra, int nBgraPitch, int nWidth, int nHeight,
                     int iMatrix = 0, cudaStream_t stream = nullptr);
template <class COLOR32>
void P016ToColor32(uint8_t* dpP016, int nP016Pitch, uint8_t* dpBgra, int nBgraPitch, int nWidth, int nHeight,
                   int iMatrix = 4, cudaStream_t stream = nullptr);
template <class COLOR64>
void P016ToColor64(uint8_t* dpP016, int nP016Pitch, uint8_t* dpBgra, int nBgraPitch, int nWidth, int nHeight,
                   int iMatrix = 4, cudaStream_t stream = nullptr);
template <class COLOR32>
void YUV444P16ToColor32(uint8_t* dpYUV444, int nPitch, uint8_t* dpBgra, int nBgraPitch, int nWidth,
                        int nHeight, int iMatrix = 4, cudaStream_t stream = nullptr);
template <class COLOR64>
void YUV444P16ToColor64(uint8_t* dpYUV444, int nPitch, uint8_t* dpBgra, int nBgraPitch, int nWidth,
                        int nHeight, int iMatrix = 4, cudaStream_t stream = nullptr);
template <class COLOR32>
void Nv12ToColorPlanar(uint8_t* dpNv12, int nNv12Pitch, uint8_t* dpBgrp, int nBgrpPitch, int nWidth,
                       int nHeight, int iMatrix = 0, cudaStream_t stream = nullptr);
template <class COLOR32>
void P016ToColorPlanar(uint8_t* dpP016, int nP016Pitch, uint8_t* dpBgrp, int nBgrpPitch, int nWidth,
                       int nHeight, int iMatrix = 4, cudaStream_t stream = nullptr);
template <class COLOR32>
void YUV444ToColorPlanar(uint8_t* dpYUV444, int nPitch, uint8_t* dpBgrp, int nBgrpPitch, int nWidth,
                         int nHeight, int iMatrix = 0, cudaStream_t stream = nullptr);
template <class COLOR32>
void YUV444P16ToColorPlanar(uint8_t* dpYUV444, int nPitch, uint8_t* dpBgrp, int nBgrpPitch, int nWidth,
                            int nHeight, int iMatrix = 4, cudaStream_t stream = nullptr);
template <class COLOR64>
void Bgra64ToP016(uint8_t* dpBgra, int nBgraPitch, uint8_t* dpP016, int nP016Pitch, int nWidth, int nHeight,
                  int iMatrix = 4, cudaStream_t stream = nullptr);

}  // namespace nvcsdk_12_1
