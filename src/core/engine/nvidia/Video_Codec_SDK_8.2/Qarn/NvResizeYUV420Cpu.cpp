// CPU launchers of the further SDK 8.2 scalers and the diagonal filter.
#include "BilinearFilterKernels.h"
#include "NvResizeYUV420.h"
#include "ResizeCpuBackend.h"
#include "ScaleCpuBackend.h"
#include "ScalerLaunchers.h"

using namespace qarn_kernel;

namespace nvcsdk_8_2 {

#include "NvResizeYUV420Launchers.inc"

// The stream is ignored: the filter runs on the calling thread over the kernel's 32 x 8 blocks
// before returning. The weight is clamped to 0..1, and any column distance other than 2 is treated
// as 1.
void bilinearFilter(uint8_t* dpSrc, int nSrcPitch, uint8_t* dpDst, int nDstPitch, int nWidth, int nHeight,
                    int nColumnDistance, float fWeight, cudaStream_t) {
    const BilinearFilterParams p = qarnMakeBilinearFilterParams(dpSrc, nSrcPitch, dpDst, nDstPitch, nWidth,
                                                                nHeight, nColumnDistance, fWeight);
    qarnRunGrid(qarnBilinearFilterGrid(p), qarnBilinearFilterBlock(),
                [&](int x, int y, int) { BilinearFilterThread(p, x, y); });
}

}  // namespace nvcsdk_8_2
