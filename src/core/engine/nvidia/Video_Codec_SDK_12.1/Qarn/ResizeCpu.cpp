// CPU launchers of the scalers: the kernels' own per-thread code over the same grid, reading through
// the software texture unit. Device memory is host memory in the soft build, so the stream is only
// ordering that a synchronous run already gives.
#include "Resize.h"
#include "ResizeCpuBackend.h"

using namespace qarn_kernel;

namespace nvcsdk_12_1 {

void ResizeNV12(const std::string&, uint8_t* dpDstNv12, int nDstPitch, int nDstWidth, int nDstHeight,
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

void ResizeYUV444P(const std::string&, uint8_t* dpDstYUV444P, int nDstPitch, int nDstWidth, int nDstHeight,
                   uint8_t* dpSrcYUV444P, int nSrcPitch, int nSrcWidth, int nSrcHeight, cudaStream_t,
                   uint8_t* dpDstYUV444P_U, uint8_t* dpDstYUV444P_V) {
    qarnResizeYUV444PCpu<uint8_t>(dpDstYUV444P, nDstPitch, nDstWidth, nDstHeight, dpSrcYUV444P, nSrcPitch,
                                  nSrcWidth, nSrcHeight, dpDstYUV444P_U, dpDstYUV444P_V);
}

void ResizeYUV444P16(const std::string&, uint8_t* dpDstYUV444P16, int nDstPitch, int nDstWidth,
                     int nDstHeight, uint8_t* dpSrcYUV444P16, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                     cudaStream_t, uint8_t* dpDstYUV444P16_U, uint8_t* dpDstYUV444P16_V) {
    qarnResizeYUV444PCpu<uint16_t>(dpDstYUV444P16, nDstPitch, nDstWidth, nDstHeight, dpSrcYUV444P16,
                                   nSrcPitch, nSrcWidth, nSrcHeight, dpDstYUV444P16_U, dpDstYUV444P16_V);
}

}  // namespace nvcsdk_12_1
