// CPU launchers of the SDK 8.2 scalers and narrowing converter: the scalers' row forms, and the
// converter's per-thread code over the kernel's grid.
#include "BatchResizeCpuBackend.h"
#include "NvResize.h"
#include "P016ToNV12Kernels.h"
#include "QarnSoftTexture.h"
#include "SmoothResizeCpuBackend.h"

using namespace qarn_kernel;

namespace nvcsdk_8_2 {

// The processor id and the stream are unused: the CPU row form runs on the calling thread, so the
// destination is complete on return. The back end takes the destination arguments first, the
// reverse of this function's order.
void resizeNV12Batch(const std::string&, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                     uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight, int nBatchSize,
                     cudaStream_t) {
    qarnResizeNV12BatchCpu(dpDst, nDstPitch, nDstWidth, nDstHeight, dpSrc, nSrcPitch, nSrcWidth, nSrcHeight,
                           nBatchSize);
}

void smoothResize(const std::string&, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                  uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight, cudaStream_t) {
    qarnSmoothResizeCpu(dpDst, nDstPitch, nDstWidth, nDstHeight, dpSrc, nSrcPitch, nSrcWidth, nSrcHeight);
}

// The narrowing covers nSrcHeight x 3 / 2 rows of nSrcWidth samples, luma and interleaved chroma
// alike; each 16-bit sample becomes its high byte, so 0x3FC0 is written as 0x3F.
void p016toNV12(uint8_t* dpSrc, int nSrcPitch, int nDstPitch, int nSrcWidth, int nSrcHeight, uint8_t* dpDst) {
    const P016ToNV12Params p =
        qarnMakeP016ToNV12Params(dpSrc, nSrcPitch, dpDst, nDstPitch, nSrcWidth, nSrcHeight);
    qarnRunGrid(qarnP016ToNV12Grid(p), qarnP016ToNV12Block(),
                [&](int x, int y, int) { P016ToNV12Thread(p, x, y); });
}

}  // namespace nvcsdk_8_2
