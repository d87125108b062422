// CPU launchers of the SDK 8.2 scalers and narrowing converter: the kernels' per-thread code over the
// same grid, reading through the software texture unit.
#include "BatchResizeKernels.h"
#include "NvResize.h"
#include "P016ToNV12Kernels.h"
#include "QarnSoftTexture.h"
#include "SmoothResizeKernels.h"

using namespace qarn_kernel;

namespace nvcsdk_8_2 {

void resizeNV12Batch(const std::string&, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                     uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight, int nBatchSize,
                     cudaStream_t) {
    const ResizeNV12BatchParams p = qarnMakeResizeNV12BatchParams(dpDst, nDstPitch, nDstWidth, nDstHeight,
                                                                  nSrcWidth, nSrcHeight, nBatchSize);
    const QarnSoftPointTexture<uint8_t> texLuma{QarnSoftTexture<uint8_t, 1>(
        qarnResizeNV12BatchLumaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, nBatchSize))};
    const QarnSoftPointTexture2<uint8_t> texChroma{QarnSoftTexture<uint8_t, 2>(
        qarnResizeNV12BatchChromaShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, nBatchSize))};
    const QarnDim grid = qarnResizeNV12BatchGrid(p);
    qarnRunGrid(grid, qarnResizeNV12BatchBlock(), [&](int x, int y, int z) {
        ResizeNV12BatchThread(p, texLuma, texChroma, x, y, z, static_cast<int>(grid.z));
    });
}

void smoothResize(const std::string&, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,
                  uint8_t* dpDst, int nDstPitch, int nDstWidth, int nDstHeight, cudaStream_t) {
    const SmoothResizeParams p =
        qarnMakeSmoothResizeParams(dpDst, nDstPitch, nDstWidth, nDstHeight, nSrcWidth, nSrcHeight);
    const QarnSoftPointTexture<uint8_t> tex{
        QarnSoftTexture<uint8_t, 1>(qarnSmoothResizeShape(dpSrc, nSrcPitch, nSrcWidth, nSrcHeight))};
    qarnRunGrid(qarnSmoothResizeGrid(p), qarnSmoothResizeBlock(),
                [&](int x, int y, int) { SmoothResizeThread(p, tex, x, y); });
}

void p016toNV12(uint8_t* dpSrc, int nSrcPitch, int nDstPitch, int nSrcWidth, int nSrcHeight, uint8_t* dpDst) {
    const P016ToNV12Params p =
        qarnMakeP016ToNV12Params(dpSrc, nSrcPitch, dpDst, nDstPitch, nSrcWidth, nSrcHeight);
    qarnRunGrid(qarnP016ToNV12Grid(p), qarnP016ToNV12Block(),
                [&](int x, int y, int) { P016ToNV12Thread(p, x, y); });
}

}  // namespace nvcsdk_8_2
