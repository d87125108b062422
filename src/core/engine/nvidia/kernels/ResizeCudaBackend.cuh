// CUDA back end of the scalers: texture objects over the source, created for the call and destroyed
// right after the asynchronous launch (safe under the runtime's rules). Shared by the launchers of
// both builds.
#pragma once

#include <string>

#include "QarnCudaTexture.cuh"
#include "QarnNvidiaFatal.h"
#include "ResizeKernels.h"

namespace qarn_kernel {

template <typename T, typename TexY, typename TexUv>
__global__ void ResizeYUV420SP_Kernel(ResizeParams p, TexY texY, TexUv texUv) {
    ResizeYUV420SPThread<T>(p, texY, texUv, blockIdx.x * blockDim.x + threadIdx.x,
                            blockIdx.y * blockDim.y + threadIdx.y);
}

template <typename T, typename Tex>
__global__ void ResizeYUV444P_Kernel(ResizeParams p, Tex texY, Tex texU, Tex texV) {
    ResizeYUV444PThread<T>(p, texY, texU, texV, blockIdx.x * blockDim.x + threadIdx.x,
                           blockIdx.y * blockDim.y + threadIdx.y);
}

template <typename T>
void qarnResizeYUV420SP(const std::string& qarnProcessorId, uint8_t* dpDst, int nDstPitch, int nDstWidth,
                        int nDstHeight, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                        cudaStream_t stream, uint8_t* dpDstUV) {
    const ResizeParams p = qarnMakeResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth,
                                                nSrcHeight, dpDstUV, nullptr);
    const cudaTextureDesc texDesc = qarnLinearTextureDesc();

    cudaResourceDesc resDesc =
        qarnPitch2DResource<T>(qarnResizeYUV420SPLumaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight));
    cudaTextureObject_t texY = 0;
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaCreateTextureObject(&texY, &resDesc, &texDesc, NULL));

    resDesc = qarnPitch2DResource<typename QarnCudaVec2<T>::type>(
        qarnResizeYUV420SPChromaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight));
    cudaTextureObject_t texUv = 0;
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaCreateTextureObject(&texUv, &resDesc, &texDesc, NULL));

    ResizeYUV420SP_Kernel<T>
        <<<qarnDim3(qarnResizeYUV420SPGrid(p)), qarnDim3(qarnResizeYUV420SPBlock()), 0, stream>>>(
            p, QarnCudaLinearTexture{texY}, QarnCudaLinearTexture2{texUv});

    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaDestroyTextureObject(texY));
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaDestroyTextureObject(texUv));
}

template <typename T>
void qarnResizeYUV444P(const std::string& qarnProcessorId, uint8_t* dpDst, int nDstPitch, int nDstWidth,
                       int nDstHeight, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                       cudaStream_t stream, uint8_t* dpDstU, uint8_t* dpDstV) {
    const ResizeParams p =
        qarnMakeResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth, nSrcHeight, dpDstU, dpDstV);
    const cudaTextureDesc texDesc = qarnLinearTextureDesc();

    cudaResourceDesc resDesc =
        qarnPitch2DResource<T>(qarnResizeYUV444PShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, 0));
    cudaTextureObject_t texY = 0;
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaCreateTextureObject(&texY, &resDesc, &texDesc, NULL));

    resDesc = qarnPitch2DResource<T>(qarnResizeYUV444PShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, 1));
    cudaTextureObject_t texU = 0;
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaCreateTextureObject(&texU, &resDesc, &texDesc, NULL));

    resDesc = qarnPitch2DResource<T>(qarnResizeYUV444PShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, 2));
    cudaTextureObject_t texV = 0;
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaCreateTextureObject(&texV, &resDesc, &texDesc, NULL));

    ResizeYUV444P_Kernel<T>
        <<<qarnDim3(qarnResizeYUV444PGrid(p)), qarnDim3(qarnResizeYUV444PBlock()), 0, stream>>>(
            p, QarnCudaLinearTexture{texY}, QarnCudaLinearTexture{texU}, QarnCudaLinearTexture{texV});

    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaDestroyTextureObject(texY));
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaDestroyTextureObject(texU));
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaDestroyTextureObject(texV));
}

}  // namespace qarn_kernel
