// CUDA launchers of the further SDK 8.2 scalers and the diagonal filter.
#include "BilinearFilterKernels.h"
#include "NvResizeYUV420.h"
#include "ResizeCudaBackend.cuh"
#include "ScaleCudaBackend.cuh"
#include "ScalerLaunchers.h"

using namespace qarn_kernel;

// Inside the back ends' own unnamed namespace: nvcc's generated stubs cannot tell two of them apart.
namespace qarn_kernel {
namespace {

__global__ void bilinearFilterKernel(BilinearFilterParams p) {
    BilinearFilterThread(p, blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y * blockDim.y + threadIdx.y);
}

}  // namespace
}  // namespace qarn_kernel

namespace nvcsdk_8_2 {

#include "NvResizeYUV420Launchers.inc"

void bilinearFilter(uint8_t* dpSrc, int nSrcPitch, uint8_t* dpDst, int nDstPitch, int nWidth, int nHeight,
                    int nColumnDistance, float fWeight, cudaStream_t stream) {
    const BilinearFilterParams p = qarnMakeBilinearFilterParams(dpSrc, nSrcPitch, dpDst, nDstPitch, nWidth,
                                                                nHeight, nColumnDistance, fWeight);
    bilinearFilterKernel<<<qarnDim3(qarnBilinearFilterGrid(p)), qarnDim3(qarnBilinearFilterBlock()), 0,
                           stream>>>(p);
}

}  // namespace nvcsdk_8_2
