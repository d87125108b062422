// CUDA launchers of the further SDK 8.2 scalers and the diagonal filter.
#include "BilinearFilterKernels.h"
#include "NvResizeYUV420.h"
#include "ResizeCudaBackend.cuh"
#include "ScaleCudaBackend.cuh"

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

void ResizeNv12(const std::string& qarnProcessorId, uint8_t* dpDstNv12, int nDstPitch, int nDstWidth,
                int nDstHeight, uint8_t* dpSrcNv12, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                cudaStream_t stream, uint8_t* dpDstNv12UV) {
    qarnResizeYUV420SPCuda<uint8_t>(qarnProcessorId, dpDstNv12, nDstPitch, nDstWidth, nDstHeight, dpSrcNv12,
                                    nSrcPitch, nSrcWidth, nSrcHeight, stream, dpDstNv12UV);
}

void ResizeP016(const std::string& qarnProcessorId, uint8_t* dpDstP016, int nDstPitch, int nDstWidth,
                int nDstHeight, uint8_t* dpSrcP016, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                cudaStream_t stream, uint8_t* dpDstP016UV) {
    qarnResizeYUV420SPCuda<uint16_t>(qarnProcessorId, dpDstP016, nDstPitch, nDstWidth, nDstHeight, dpSrcP016,
                                     nSrcPitch, nSrcWidth, nSrcHeight, stream, dpDstP016UV);
}

void ScaleYUV420(const std::string& qarnProcessorId, uint8_t* dpDstY, uint8_t* dpDstU, uint8_t* dpDstV,
                 int nDstPitch, int nDstChromaPitch, int nDstWidth, int nDstHeight, uint8_t* dpSrcY,
                 uint8_t* dpSrcU, uint8_t* dpSrcV, int nSrcPitch, int nSrcChromaPitch, int nSrcWidth,
                 int nSrcHeight, bool bSemiplanar, cudaStream_t stream) {
    const auto scalePlane = [&](uint8_t* dst, int dstPitch, int dstW, int dstH, uint8_t* src, int srcPitch,
                                int srcW, int srcH, bool bUV) {
        qarnScalePlaneCuda(qarnProcessorId, dst, dstPitch, dstW, dstH, src, srcPitch, srcW, srcH, bUV,
                           stream);
    };
    qarnScaleYUV420(scalePlane, dpDstY, dpDstU, dpDstV, nDstPitch, nDstChromaPitch, nDstWidth, nDstHeight,
                    dpSrcY, dpSrcU, dpSrcV, nSrcPitch, nSrcChromaPitch, nSrcWidth, nSrcHeight, bSemiplanar);
}

void bilinearFilter(uint8_t* dpSrc, int nSrcPitch, uint8_t* dpDst, int nDstPitch, int nWidth, int nHeight,
                    int nColumnDistance, float fWeight, cudaStream_t stream) {
    const BilinearFilterParams p = qarnMakeBilinearFilterParams(dpSrc, nSrcPitch, dpDst, nDstPitch, nWidth,
                                                                nHeight, nColumnDistance, fWeight);
    bilinearFilterKernel<<<qarnDim3(qarnBilinearFilterGrid(p)), qarnDim3(qarnBilinearFilterBlock()), 0,
                           stream>>>(p);
}

}  // namespace nvcsdk_8_2
