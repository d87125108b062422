// CUDA launchers of the SDK 8.2 scalers and narrowing converter: point textures over the source,
// created for the call and destroyed right after the checked asynchronous launch.
#include "BatchResizeKernels.h"
#include "NvResize.h"
#include "P016ToNV12Kernels.h"
#include "QarnCudaTexture.cuh"
#include "QarnNvidiaFatal.h"
#include "SmoothResizeKernels.h"

using namespace qarn_kernel;

namespace {

__global__ void resizeNV12BatchKernel(ResizeNV12BatchParams p, QarnCudaPointTexture<uint8_t> texLuma,
                                      QarnCudaPointTexture2<uint8_t> texChroma) {
    ResizeNV12BatchThread(p, texLuma, texChroma, blockIdx.x * blockDim.x + threadIdx.x,
                          blockIdx.y * blockDim.y + threadIdx.y, blockIdx.z, gridDim.z);
}

__global__ void smoothResizeKernel(SmoothResizeParams p, QarnCudaPointTexture<uint8_t> tex) {
    SmoothResizeThread(p, tex, blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y * blockDim.y + threadIdx.y);
}

__global__ void p016toNV12Kernel(P016ToNV12Params p) {
    P016ToNV12Thread(p, blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y * blockDim.y + threadIdx.y);
}

}  // namespace

namespace nvcsdk_8_2 {

void resizeNV12Batch(const std::string& qarnProcessorId, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth,
                     int nSrcHeight, uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                     int nBatchSize, cudaStream_t stream) {
    const ResizeNV12BatchParams p = qarnMakeResizeNV12BatchParams(dpDst, nDstPitch, nDstWidth, nDstHeight,
                                                                  nSrcWidth, nSrcHeight, nBatchSize);
    const cudaTextureDesc texDesc = qarnPointTextureDesc();

    cudaResourceDesc resDesc = qarnPitch2DResource<uint8_t>(
        qarnResizeNV12BatchLumaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, nBatchSize));
    cudaTextureObject_t texLuma = 0;
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaCreateTextureObject(&texLuma, &resDesc, &texDesc, NULL));

    resDesc = qarnPitch2DResource<uchar2>(
        qarnResizeNV12BatchChromaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, nBatchSize));
    cudaTextureObject_t texChroma = 0;
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaCreateTextureObject(&texChroma, &resDesc, &texDesc, NULL));

    resizeNV12BatchKernel<<<qarnDim3(qarnResizeNV12BatchGrid(p)), qarnDim3(qarnResizeNV12BatchBlock()), 0,
                            stream>>>(p, QarnCudaPointTexture<uint8_t>{texLuma},
                                      QarnCudaPointTexture2<uint8_t>{texChroma});
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaGetLastError());

    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaDestroyTextureObject(texLuma));
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaDestroyTextureObject(texChroma));
}

void smoothResize(const std::string& qarnProcessorId, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth,
                  int nSrcHeight, uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                  cudaStream_t stream) {
    const SmoothResizeParams p =
        qarnMakeSmoothResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth, nSrcHeight);
    const cudaTextureDesc texDesc = qarnPointTextureDesc();
    const cudaResourceDesc resDesc =
        qarnPitch2DResource<uint8_t>(qarnSmoothResizeShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight));
    cudaTextureObject_t tex = 0;
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaCreateTextureObject(&tex, &resDesc, &texDesc, nullptr));

    smoothResizeKernel<<<qarnDim3(qarnSmoothResizeGrid(p)), qarnDim3(qarnSmoothResizeBlock()), 0, stream>>>(
        p, QarnCudaPointTexture<uint8_t>{tex});
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaGetLastError());

    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaDestroyTextureObject(tex));
}

void p016toNV12(uint8_t* dpSrc, int nSrcPitch, int nDstPitch, int nSrcWidth, int nSrcHeight, uint8_t* dpDst) {
    const P016ToNV12Params p =
        qarnMakeP016ToNV12Params(dpSrc, nSrcPitch, dpDst, nDstPitch, nSrcWidth, nSrcHeight);
    p016toNV12Kernel<<<qarnDim3(qarnP016ToNV12Grid(p)), qarnDim3(qarnP016ToNV12Block())>>>(p);
}

}  // namespace nvcsdk_8_2
