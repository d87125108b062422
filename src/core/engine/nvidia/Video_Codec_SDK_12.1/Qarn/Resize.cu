// CUDA launchers of the scalers.
#include "Resize.h"
#include "ResizeCudaBackend.cuh"

using namespace qarn_kernel;

namespace nvcsdk_12_1 {

void ResizeNV12(const std::string& qarnProcessorId, uint8_t* dpDstNv12, int nDstPitch, int nDstWidth,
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

void ResizeYUV444P(const std::string& qarnProcessorId, uint8_t* dpDstYUV444P, int nDstPitch, int nDstWidth,
                   int nDstHeight, uint8_t* dpSrcYUV444P, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                   cudaStream_t stream, uint8_t* dpDstYUV444P_U, uint8_t* dpDstYUV444P_V) {
    qarnResizeYUV444PCuda<uint8_t>(qarnProcessorId, dpDstYUV444P, nDstPitch, nDstWidth, nDstHeight,
                                   dpSrcYUV444P, nSrcPitch, nSrcWidth, nSrcHeight, stream, dpDstYUV444P_U,
                                   dpDstYUV444P_V);
}

void ResizeYUV444P16(const std::string& qarnProcessorId, uint8_t* dpDstYUV444P16, int nDstPitch,
                     int nDstWidth, int nDstHeight, uint8_t* dpSrcYUV444P16, int nSrcPitch, int nSrcWidth,
                     int nSrcHeight, cudaStream_t stream, uint8_t* dpDstYUV444P16_U,
                     uint8_t* dpDstYUV444P16_V) {
    qarnResizeYUV444PCuda<uint16_t>(qarnProcessorId, dpDstYUV444P16, nDstPitch, nDstWidth, nDstHeight,
                                    dpSrcYUV444P16, nSrcPitch, nSrcWidth, nSrcHeight, stream,
                                    dpDstYUV444P16_U, dpDstYUV444P16_V);
}

}  // namespace nvcsdk_12_1
