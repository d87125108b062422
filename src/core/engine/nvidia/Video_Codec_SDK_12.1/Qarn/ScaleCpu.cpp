// CPU launchers of the plane scalers: the kernels' per-thread code over the same grid.
#include "QarnSoftTexture.h"
#include "Scale.h"
#include "ScaleKernels.h"

using namespace qarn_kernel;

namespace nvcsdk_12_1 {

void ScaleKernelLaunch(const std::string&, uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight,
                       uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight, bool bUVPlane,
                       cudaStream_t) {
    const ScaleParams p = qarnMakeScaleParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth, nSrcHeight);
    const QarnTextureShape shape{dpSrc, nSrcPitch, nSrcWidth, nSrcHeight};
    if (bUVPlane) {
        const QarnSoftLinearTexture2<uint8_t> tex{QarnSoftTexture<uint8_t, 2>(shape)};
        qarnRunGrid(qarnScaleGrid(p), qarnScaleBlock(),
                    [&](int x, int y, int) { ScaleUvThread(p, tex, x, y); });
    } else {
        const QarnSoftLinearTexture<uint8_t> tex{QarnSoftTexture<uint8_t, 1>(shape)};
        qarnRunGrid(qarnScaleGrid(p), qarnScaleBlock(),
                    [&](int x, int y, int) { ScaleThread(p, tex, x, y); });
    }
}

}  // namespace nvcsdk_12_1
