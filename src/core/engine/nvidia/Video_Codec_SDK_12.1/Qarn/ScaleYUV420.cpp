// ScaleYUV420 for both builds of the launchers: one plane scaler call per plane.
#include "Scale.h"

namespace nvcsdk_12_1 {

// Scales luma first and then chroma. All calls are queued on the same stream, so they run in that
// order.
void ScaleYUV420(const std::string& qarnProcessorId, uint8_t* dpDstY, uint8_t* dpDstU, uint8_t* dpDstV,
                 int nDstPitch, int nDstChromaPitch, int nDstWidth, int nDstHeight, uint8_t* dpSrcY,
                 uint8_t* dpSrcU, uint8_t* dpSrcV, int nSrcPitch, int nSrcChromaPitch, int nSrcWidth,
                 int nSrcHeight, bool bSemiplanar, cudaStream_t stream) {
    ScaleKernelLaunch(qarnProcessorId, dpDstY, nDstPitch, nDstWidth, nDstHeight, dpSrcY, nSrcPitch, nSrcWidth,
                      nSrcHeight, false, stream);
    // Chroma sizes round up, so a 1919x1079 picture has 960x540 chroma.
    const int dstChromaW = (nDstWidth + 1) / 2, dstChromaH = (nDstHeight + 1) / 2;
    const int srcChromaW = (nSrcWidth + 1) / 2, srcChromaH = (nSrcHeight + 1) / 2;
    // For NV12, the interleaved UV plane is one call in pair units through dpDstU and dpSrcU; the
    // V pointers are not read.
    if (bSemiplanar) {
        ScaleKernelLaunch(qarnProcessorId, dpDstU, nDstChromaPitch, dstChromaW, dstChromaH, dpSrcU,
                          nSrcChromaPitch, srcChromaW, srcChromaH, true, stream);
        return;
    }
    // For planar input, U and V are scaled separately, both with the chroma pitches.
    ScaleKernelLaunch(qarnProcessorId, dpDstU, nDstChromaPitch, dstChromaW, dstChromaH, dpSrcU,
                      nSrcChromaPitch, srcChromaW, srcChromaH, false, stream);
    ScaleKernelLaunch(qarnProcessorId, dpDstV, nDstChromaPitch, dstChromaW, dstChromaH, dpSrcV,
                      nSrcChromaPitch, srcChromaW, srcChromaH, false, stream);
}

}  // namespace nvcsdk_12_1
