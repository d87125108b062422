// CUDA launchers of the layout converters. The launch is not checked here: an error surfaces at the
// pipeline's next checked CUDA call.
#include <cuda_runtime.h>

#include "ChromaLayout.h"
#include "ChromaLayoutKernels.h"
#include "QarnCudaTexture.cuh"

using namespace qarn_kernel;

namespace {

template <typename T>
__global__ void NV12toYUV444P_kernel(ChromaLayoutParams p) {
    NV12toYUV444PThread<T>(p, blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y * blockDim.y + threadIdx.y);
}

template <typename T>
__global__ void YUV444PtoNV12_kernel(ChromaLayoutParams p) {
    YUV444PtoNV12Thread<T>(p, blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y * blockDim.y + threadIdx.y);
}

}  // namespace

namespace nvcsdk_12_1 {

void NV12toYUV444P(uint8_t* dpDstYUV444P, uint8_t* dpSrcNV12, int nDstPitch, int nSrcPitch, int nWidth,
                   int nHeight, bool b16bit, cudaStream_t stream) {
    const ChromaLayoutParams p{dpDstYUV444P, dpSrcNV12, nDstPitch, nSrcPitch, nWidth, nHeight};
    const dim3 grid = qarnDim3(qarnChromaLayoutGrid(p)), block = qarnDim3(qarnChromaLayoutBlock());
    if (b16bit) {
        NV12toYUV444P_kernel<uint16_t><<<grid, block, 0, stream>>>(p);
    } else {
        NV12toYUV444P_kernel<uint8_t><<<grid, block, 0, stream>>>(p);
    }
}

void YUV444PtoNV12(uint8_t* dpDstNV12, uint8_t* dpSrcYUV444P, int nDstPitch, int nSrcPitch, int nWidth,
                   int nHeight, bool b16bit, cudaStream_t stream) {
    const ChromaLayoutParams p{dpDstNV12, dpSrcYUV444P, nDstPitch, nSrcPitch, nWidth, nHeight};
    const dim3 grid = qarnDim3(qarnChromaLayoutGrid(p)), block = qarnDim3(qarnChromaLayoutBlock());
    if (b16bit) {
        YUV444PtoNV12_kernel<uint16_t><<<grid, block, 0, stream>>>(p);
    } else {
        YUV444PtoNV12_kernel<uint8_t><<<grid, block, 0, stream>>>(p);
    }
}

}  // namespace nvcsdk_12_1
