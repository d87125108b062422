// CPU launchers of the further SDK 8.2 scalers and the diagonal filter.
#include "BilinearFilterKernels.h"
#include "NvResizeYUV420.h"
#include "ResizeCpuBackend.h"
#include "ScaleCpuBackend.h"

using namespace qarn_kernel;

namespace nvcsdk_8_2 {

void ResizeNv12(const std::string&, uint8_t* dpDstNv12, int nDstPitch, int nDstWidth, int nDstHeight,
                uint8_t* dpSrcNv12, int nSrcPitch, int nSrcWidth, int nSrcHeight, cudaStream_t,
                uint8_t* dpDstNv12UV) {
    qarnResizeYUV420SPCpu<uint8_t>(dpDstNv12, nDstPitch, nDstWidth, nDstHeight, dpSrcNv12, nSrcPitch,
                                   nSrcWidth, nSrcHeight, dpDstNv12UV);
}

void ResizeP016(const std::string&, uint8_t* dpDstP016, int nDstPitch, int nDstWidth, int nDstHeight,
                uint8_t* dpSrcP016, int nSrcPitch, int nSrcWidth, int nSrcHeight, cudaStream_t,
                uint8_t* dpDstP016UV) {
    qarnResizeYUV420SPCpu<uint16_t>(dpDstP016, nDstPitch, nDstWidth, nDstHeight, dpSrcP016, nSrcPitch,
                                    nSrcWidth, nSrcHeight, dpDstP016UV);
}

void ScaleYUV420(const std::string&, uint8_t* dpDstY, uint8_t* dpDstU, uint8_t* dpDstV, int nDstPitch,
                 int nDstChromaPitch, int nDstWidth, int nDstHeight, uint8_t* dpSrcY, uint8_t* dpSrcU,
                 uint8_t* dpSrcV, int nSrcPitch, int nSrcChromaPitch, int nSrcWidth, int nSrcHeight,
                 bool bSemiplanar, cudaStream_t) {
    qarnScaleYUV420(qarnScalePlaneCpu, dpDstY, dpDstU, dpDstV, nDstPitch, nDstChromaPitch, nDstWidth,
                    nDstHeight, dpSrcY, dpSrcU, dpSrcV, nSrcPitch, nSrcChromaPitch, nSrcWidth, nSrcHeight,
                    bSemiplanar);
}

void bilinearFilter(uint8_t* dpSrc, int nSrcPitch, uint8_t* dpDst, int nDstPitch, int nWidth, int nHeight,
                    int nColumnDistance, float fWeight, cudaStream_t) {
    const BilinearFilterParams p = qarnMakeBilinearFilterParams(dpSrc, nSrcPitch, dpDst, nDstPitch, nWidth,
                                                                nHeight, nColumnDistance, fWeight);
    qarnRunGrid(qarnBilinearFilterGrid(p), qarnBilinearFilterBlock(),
                [&](int x, int y, int) { BilinearFilterThread(p, x, y); });
}

}  // namespace nvcsdk_8_2
