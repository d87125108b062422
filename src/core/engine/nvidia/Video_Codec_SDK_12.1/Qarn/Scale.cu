// CUDA launchers of the plane scalers.
#include "Scale.h"
#include "ScaleCudaBackend.cuh"

using namespace qarn_kernel;

namespace nvcsdk_12_1 {

void ScaleKernelLaunch(const std::string& qarnProcessorId, uint8_t* dpDst, int nDstPitch, int nDstWidth,
                       int nDstHeight, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                       bool bUVPlane, cudaStream_t stream) {
    qarnScalePlaneCuda(qarnProcessorId, dpDst, nDstPitch, nDstWidth, nDstHeight, dpSrc, nSrcPitch, nSrcWidth,
                       nSrcHeight, bUVPlane, stream);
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

}  // namespace nvcsdk_12_1
