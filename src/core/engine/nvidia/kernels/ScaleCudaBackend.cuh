// CUDA back end of the plane scalers: a linear texture over the plane for the call, destroyed right
// after the asynchronous launch. Included by one launcher file per library.
#pragma once

#include <string>

#include "QarnCudaTexture.cuh"
#include "QarnNvidiaFatal.h"
#include "ScaleKernels.h"

namespace qarn_kernel {
namespace {

__global__ void Scale(ScaleParams p, QarnCudaLinearTexture tex) {
    ScaleThread(p, tex, blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y * blockDim.y + threadIdx.y);
}

__global__ void Scale_uv(ScaleParams p, QarnCudaLinearTexture2 tex) {
    ScaleUvThread(p, tex, blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y * blockDim.y + threadIdx.y);
}

void qarnScalePlane(const std::string& qarnProcessorId, uint8_t* dpDst, int nDstPitch, int nDstWidth,
                    int nDstHeight, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                    bool bUVPlane, cudaStream_t stream) {
    const ScaleParams p = qarnMakeScaleParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth, nSrcHeight);
    const QarnTextureShape shape{dpSrc, nSrcPitch, nSrcWidth, nSrcHeight};
    const cudaTextureDesc texDesc = qarnLinearTextureDesc();
    const cudaResourceDesc resDesc =
        bUVPlane ? qarnPitch2DResource<uchar2>(shape) : qarnPitch2DResource<uint8_t>(shape);
    cudaTextureObject_t tex = 0;
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaCreateTextureObject(&tex, &resDesc, &texDesc, NULL));
    if (bUVPlane) {
        Scale_uv<<<qarnDim3(qarnScaleGrid(p)), qarnDim3(qarnScaleBlock()), 0, stream>>>(
            p, QarnCudaLinearTexture2{tex});
    } else {
        Scale<<<qarnDim3(qarnScaleGrid(p)), qarnDim3(qarnScaleBlock()), 0, stream>>>(
            p, QarnCudaLinearTexture{tex});
    }
    QARN_CUDA_RUNTIME_CALL(qarnProcessorId, cudaDestroyTextureObject(tex));
}

}  // namespace
}  // namespace qarn_kernel
