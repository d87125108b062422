// CUDA launchers of the bit-depth converters. The launch is not checked here: an error surfaces at
// the pipeline's next checked CUDA call.
#include <cuda_runtime.h>

#include "BitDepth.h"
#include "BitDepthKernels.h"
#include "QarnCudaTexture.cuh"

using namespace qarn_kernel;

namespace {

__global__ void ConvertUInt8ToUInt16Kernel(BitDepthParams p) {
    ConvertUInt8ToUInt16Thread(p, blockIdx.x * blockDim.x + threadIdx.x,
                               blockIdx.y * blockDim.y + threadIdx.y);
}

__global__ void ConvertUInt16ToUInt8Kernel(BitDepthParams p) {
    ConvertUInt16ToUInt8Thread(p, blockIdx.x * blockDim.x + threadIdx.x,
                               blockIdx.y * blockDim.y + threadIdx.y);
}

}  // namespace

namespace nvcsdk_12_1 {

void ConvertUInt8ToUInt16(uint8_t* dpUInt8, uint16_t* dpUInt16, int nSrcPitch, int nDestPitch, int nWidth,
                          int nHeight, cudaStream_t stream) {
    const BitDepthParams p{
        reinterpret_cast<uint8_t*>(dpUInt16), dpUInt8, nSrcPitch, nDestPitch, nWidth, nHeight};
    ConvertUInt8ToUInt16Kernel<<<qarnDim3(qarnBitDepthGrid(p)), qarnDim3(qarnBitDepthBlock()), 0, stream>>>(
        p);
}

void ConvertUInt16ToUInt8(uint16_t* dpUInt16, uint8_t* dpUInt8, int nSrcPitch, int nDestPitch, int nWidth,
                          int nHeight, cudaStream_t stream) {
    const BitDepthParams p{dpUInt8, reinterpret_cast<const uint8_t*>(dpUInt16), nSrcPitch, nDestPitch, nWidth,
                           nHeight};
    ConvertUInt16ToUInt8Kernel<<<qarnDim3(qarnBitDepthGrid(p)), qarnDim3(qarnBitDepthBlock()), 0, stream>>>(
        p);
}

}  // namespace nvcsdk_12_1
