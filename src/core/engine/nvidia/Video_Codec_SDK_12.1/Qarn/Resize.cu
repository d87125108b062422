// CUDA launchers of the scalers: texture objects over the source, created for the call and destroyed
// right after the asynchronous launch (safe under the runtime's rules).
#include "QarnCudaTexture.cuh"
#include "QarnNvidiaFatal.h"
#include "Resize.h"
#include "ResizeKernels.h"

using namespace qarn_kernel;

namespace {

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
void resizeYUV420SP(const std::string& qarnProcessorId, uint8_t* dpDst, int nDstPitch, int nDstWidth,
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
void resizeYUV444P(const std::string& qarnProcessorId, uint8_t* dpDst, int nDstPitch, int nDstWidth,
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

}  // namespace

namespace nvcsdk_12_1 {

void ResizeNV12(const std::string& qarnProcessorId, uint8_t* dpDstNv12, int nDstPitch, int nDstWidth,
                int nDstHeight, uint8_t* dpSrcNv12, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                cudaStream_t stream, uint8_t* dpDstNv12UV) {
    resizeYUV420SP<uint8_t>(qarnProcessorId, dpDstNv12, nDstPitch, nDstWidth, nDstHeight, dpSrcNv12,
                            nSrcPitch, nSrcWidth, nSrcHeight, stream, dpDstNv12UV);
}

void ResizeP016(const std::string& qarnProcessorId, uint8_t* dpDstP016, int nDstPitch, int nDstWidth,
                int nDstHeight, uint8_t* dpSrcP016, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                cudaStream_t stream, uint8_t* dpDstP016UV) {
    resizeYUV420SP<uint16_t>(qarnProcessorId, dpDstP016, nDstPitch, nDstWidth, nDstHeight, dpSrcP016,
                             nSrcPitch, nSrcWidth, nSrcHeight, stream, dpDstP016UV);
}

void ResizeYUV444P(const std::string& qarnProcessorId, uint8_t* dpDstYUV444P, int nDstPitch, int nDstWidth,
                   int nDstHeight, uint8_t* dpSrcYUV444P, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                   cudaStream_t stream, uint8_t* dpDstYUV444P_U, uint8_t* dpDstYUV444P_V) {
    resizeYUV444P<uint8_t>(qarnProcessorId, dpDstYUV444P, nDstPitch, nDstWidth, nDstHeight, dpSrcYUV444P,
                           nSrcPitch, nSrcWidth, nSrcHeight, stream, dpDstYUV444P_U, dpDstYUV444P_V);
}

void ResizeYUV444P16(const std::string& qarnProcessorId, uint8_t* dpDstYUV444P16, int nDstPitch,
                     int nDstWidth, int nDstHeight, uint8_t* dpSrcYUV444P16, int nSrcPitch, int nSrcWidth,
                     int nSrcHeight, cudaStream_t stream, uint8_t* dpDstYUV444P16_U,
                     uint8_t* dpDstYUV444P16_V) {
    resizeYUV444P<uint16_t>(qarnProcessorId, dpDstYUV444P16, nDstPitch, nDstWidth, nDstHeight, dpSrcYUV444P16,
                            nSrcPitch, nSrcWidth, nSrcHeight, stream, dpDstYUV444P16_U, dpDstYUV444P16_V);
}

}  // namespace nvcsdk_12_1
