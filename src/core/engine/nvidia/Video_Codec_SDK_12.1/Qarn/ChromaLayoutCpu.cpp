// CPU launchers of the layout converters: the kernels' per-thread code over the same grid.
#include "ChromaLayout.h"
#include "ChromaLayoutKernels.h"
#include "QarnSoftTexture.h"

using namespace qarn_kernel;

namespace nvcsdk_12_1 {

// Runs the kernel's per-thread code for every (x, y) of the kernel's own grid; the lambda ignores
// z because the grid is one deep. For nWidth 1920 the grid has 60 blocks of 32 columns, and
// threads with x of 960 or more return at once, since each thread covers two columns.
void NV12toYUV444P(uint8_t* dpDstYUV444P, uint8_t* dpSrcNV12, int nDstPitch, int nSrcPitch, int nWidth,
                   int nHeight, bool b16bit, cudaStream_t) {
    const ChromaLayoutParams p{dpDstYUV444P, dpSrcNV12, nDstPitch, nSrcPitch, nWidth, nHeight};
    qarnRunGrid(qarnChromaLayoutGrid(p), qarnChromaLayoutBlock(), [&](int x, int y, int) {
        b16bit ? NV12toYUV444PThread<uint16_t>(p, x, y) : NV12toYUV444PThread<uint8_t>(p, x, y);
    });
}

// Same grid; here each 2 x 2 block of 4:4:4 chroma is averaged into one pair.
void YUV444PtoNV12(uint8_t* dpDstNV12, uint8_t* dpSrcYUV444P, int nDstPitch, int nSrcPitch, int nWidth,
                   int nHeight, bool b16bit, cudaStream_t) {
    const ChromaLayoutParams p{dpDstNV12, dpSrcYUV444P, nDstPitch, nSrcPitch, nWidth, nHeight};
    qarnRunGrid(qarnChromaLayoutGrid(p), qarnChromaLayoutBlock(), [&](int x, int y, int) {
        b16bit ? YUV444PtoNV12Thread<uint16_t>(p, x, y) : YUV444PtoNV12Thread<uint8_t>(p, x, y);
    });
}

}  // namespace nvcsdk_12_1
