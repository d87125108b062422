// CPU launchers of the scalers: the kernels' own per-thread code over the same grid, reading through
// the software texture unit. Device memory is host memory in the soft build, so the stream is only
// ordering that a synchronous run already gives.
#include "QarnSoftTexture.h"
#include "Resize.h"
#include "ResizeKernels.h"

using namespace qarn_kernel;

namespace {

template <typename T>
void resizeYUV420SP(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight, const uint8_t* dpSrc,
                    int nSrcPitch, int nSrcWidth, int nSrcHeight, uint8_t* dpDstUV) {
    const ResizeParams p = qarnMakeResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth,
                                                nSrcHeight, dpDstUV, nullptr);
    const QarnSoftLinearTexture<T> texY{
        QarnSoftTexture<T, 1>(qarnResizeYUV420SPLumaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight))};
    const QarnSoftLinearTexture2<T> texUv{
        QarnSoftTexture<T, 2>(qarnResizeYUV420SPChromaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight))};
    qarnRunGrid(qarnResizeYUV420SPGrid(p), qarnResizeYUV420SPBlock(),
                [&](int x, int y, int) { ResizeYUV420SPThread<T>(p, texY, texUv, x, y); });
}

template <typename T>
void resizeYUV444P(uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight, const uint8_t* dpSrc,
                   int nSrcPitch, int nSrcWidth, int nSrcHeight, uint8_t* dpDstU, uint8_t* dpDstV) {
    const ResizeParams p =
        qarnMakeResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth, nSrcHeight, dpDstU, dpDstV);
    const QarnSoftLinearTexture<T> tex[3] = {
        {QarnSoftTexture<T, 1>(qarnResizeYUV444PShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, 0))},
        {QarnSoftTexture<T, 1>(qarnResizeYUV444PShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, 1))},
        {QarnSoftTexture<T, 1>(qarnResizeYUV444PShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, 2))}};
    qarnRunGrid(qarnResizeYUV444PGrid(p), qarnResizeYUV444PBlock(),
                [&](int x, int y, int) { ResizeYUV444PThread<T>(p, tex[0], tex[1], tex[2], x, y); });
}

}  // namespace

namespace nvcsdk_12_1 {

void ResizeNV12(const std::string&, uint8_t* dpDstNv12, int nDstPitch, int nDstWidth, int nDstHeight,
                uint8_t* dpSrcNv12, int nSrcPitch, int nSrcWidth, int nSrcHeight, cudaStream_t,
                uint8_t* dpDstNv12UV) {
    resizeYUV420SP<uint8_t>(dpDstNv12, nDstPitch, nDstWidth, nDstHeight, dpSrcNv12, nSrcPitch, nSrcWidth,
                            nSrcHeight, dpDstNv12UV);
}

void ResizeP016(const std::string&, uint8_t* dpDstP016, int nDstPitch, int nDstWidth, int nDstHeight,
                uint8_t* dpSrcP016, int nSrcPitch, int nSrcWidth, int nSrcHeight, cudaStream_t,
                uint8_t* dpDstP016UV) {
    resizeYUV420SP<uint16_t>(dpDstP016, nDstPitch, nDstWidth, nDstHeight, dpSrcP016, nSrcPitch, nSrcWidth,
                             nSrcHeight, dpDstP016UV);
}

void ResizeYUV444P(const std::string&, uint8_t* dpDstYUV444P, int nDstPitch, int nDstWidth, int nDstHeight,
                   uint8_t* dpSrcYUV444P, int nSrcPitch, int nSrcWidth, int nSrcHeight, cudaStream_t,
                   uint8_t* dpDstYUV444P_U, uint8_t* dpDstYUV444P_V) {
    resizeYUV444P<uint8_t>(dpDstYUV444P, nDstPitch, nDstWidth, nDstHeight, dpSrcYUV444P, nSrcPitch, nSrcWidth,
                           nSrcHeight, dpDstYUV444P_U, dpDstYUV444P_V);
}

void ResizeYUV444P16(const std::string&, uint8_t* dpDstYUV444P16, int nDstPitch, int nDstWidth,
                     int nDstHeight, uint8_t* dpSrcYUV444P16, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                     cudaStream_t, uint8_t* dpDstYUV444P16_U, uint8_t* dpDstYUV444P16_V) {
    resizeYUV444P<uint16_t>(dpDstYUV444P16, nDstPitch, nDstWidth, nDstHeight, dpSrcYUV444P16, nSrcPitch,
                            nSrcWidth, nSrcHeight, dpDstYUV444P16_U, dpDstYUV444P16_V);
}

}  // namespace nvcsdk_12_1
