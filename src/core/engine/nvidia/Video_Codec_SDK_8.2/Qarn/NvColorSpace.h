// Colour-matrix conversions of the SDK 8.2 library (BGRA order only), kept for other users of the
// library: the engine does not convert colour. Same arithmetic as the SDK 12.1 family; planar output is
// three 8-bit planes B, G, R. Each call first sets the library's matrix, then queues the conversion on
// the stream without waiting.
#pragma once

#include <cstdint>

#include "ColorSpaceKernels.h"
#include "QarnKernelCommon.h"

namespace nvcsdk_8_2 {

void SetMatYuv2Rgb(int iMatrix);
void SetMatRgb2Yuv(int iMatrix);

void Nv12ToBgra32(uint8_t* dpNv12, int nNv12Pitch, uint8_t* dpBgra, int nBgraPitch, int nWidth, int nHeight,
                  int iMatrix = 0, cudaStream_t stream = nullptr);
void Nv12ToBgra64(uint8_t* dpNv12, int nNv12Pitch, uint8_t* dpBgra, int nBgraPitch, int nWidth, int nHeight,
                  int iMatrix = 0, cudaStream_t stream = nullptr);
void P016ToBgra32(uint8_t* dpP016, int nP016Pitch, uint8_t* dpBgra, int nBgraPitch, int nWidth, int nHeight,
                  int iMatrix = 4, cudaStream_t stream = nullptr);
void P016ToBgra64(uint8_t* dpP016, int nP016Pitch, uint8_t* dpBgra, int nBgraPitch, int nWidth, int nHeight,
                  int iMatrix = 4, cudaStream_t stream = nullptr);
void Nv12ToBgrPlanar(uint8_t* dpNv12, int nNv12Pitch, uint8_t* dpBgrp, int nBgrpPitch, int nWidth,
                     int nHeight, int iMatrix = 0, cudaStream_t stream = nullptr);
void P016ToBgrPlanar(uint8_t* dpP016, int nP016Pitch, uint8_t* dpBgrp, int nBgrpPitch, int nWidth,
                     int nHeight, int iMatrix = 4, cudaStream_t stream = nullptr);
void Bgra64ToP016(uint8_t* dpBgra, int nBgraPitch, uint8_t* dpP016, int nP016Pitch, int nWidth, int nHeight,
                  int iMatrix = 4, cudaStream_t stream = nullptr);

}  // namespace nvcsdk_8_2
