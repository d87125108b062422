// The scalers' row form (what the CPU launchers run) against their grid form (the kernels' per-thread
// code over the kernel's grid, through the software texture unit): the whole destination buffers,
// pitch padding and unwritten odd edges included, must be the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "BatchResizeCpuBackend.h"
#include "KernelTestImage.h"
#include "ResizeCpuBackend.h"
#include "SmoothResizeCpuBackend.h"

using namespace kernel_test;
using namespace qarn_kernel;

namespace {

struct RowsCase {
    const char* name;
    int srcW, srcH, dstW, dstH;
};

size_t firstDifference(const PitchedImage& a, const PitchedImage& b) {
    for (size_t i = 0; i < a.data.size(); ++i) {
        if (a.data[i] != b.data[i]) {
            return i;
        }
    }
    return a.data.size();
}

void expectSameBytes(const PitchedImage& rows, const PitchedImage& grid) {
    const size_t at = firstDifference(rows, grid);
    EXPECT_EQ(at, rows.data.size()) << "first differing byte at row " << at / rows.pitch << ", byte "
                                    << at % rows.pitch << ": " << int(rows.data[at])
                                    << " != " << int(grid.data[at]);
}

template <typename T>
void compareYUV420SP(const RowsCase& c) {
    const int bps = sizeof(T);
    const int srcPitch = c.srcW * bps + 24, dstPitch = c.dstW * bps + 40;
    const int srcChromaRows = (c.srcH + 1) / 2;
    PitchedImage src(srcPitch, c.srcH + srcChromaRows);
    fillRandom<T>(src, srcPitch / bps, 0, c.srcH + srcChromaRows, 5);
    PitchedImage rows(dstPitch, c.dstH + (c.dstH + 1) / 2), grid = rows;
    qarnResizeYUV420SPCpu<T>(rows.ptr(), dstPitch, c.dstW, c.dstH, src.ptr(), srcPitch, c.srcW, c.srcH,
                             nullptr);
    qarnResizeYUV420SPCpuGrid<T>(grid.ptr(), dstPitch, c.dstW, c.dstH, src.ptr(), srcPitch, c.srcW, c.srcH,
                                 nullptr);
    expectSameBytes(rows, grid);
}

template <typename T>
void compareYUV444P(const RowsCase& c) {
    const int bps = sizeof(T);
    const int srcPitch = c.srcW * bps + 8, dstPitch = c.dstW * bps + 16;
    PitchedImage src(srcPitch, 3 * c.srcH);
    fillRandom<T>(src, srcPitch / bps, 0, 3 * c.srcH, 6);
    PitchedImage rows(dstPitch, 3 * c.dstH), grid = rows;
    qarnResizeYUV444PCpu<T>(rows.ptr(), dstPitch, c.dstW, c.dstH, src.ptr(), srcPitch, c.srcW, c.srcH,
                            nullptr, nullptr);
    qarnResizeYUV444PCpuGrid<T>(grid.ptr(), dstPitch, c.dstW, c.dstH, src.ptr(), srcPitch, c.srcW, c.srcH,
                                nullptr, nullptr);
    expectSameBytes(rows, grid);
}

// A batch of NV12 pictures, each ceil(srcH x 3 / 2) rows at the source and 3 x dstH / 2 at the
// destination, through the nearest-sample batch scaler.
void compareNV12Batch(const RowsCase& c, int batch) {
    const int srcPitch = c.srcW + 24, dstPitch = c.dstW + 40;
    const int srcRows = (3 * c.srcH + 1) / 2 * batch, dstRows = 3 * c.dstH / 2 * batch + 1;
    PitchedImage src(srcPitch, srcRows);
    fillRandom<uint8_t>(src, srcPitch, 0, srcRows, 7);
    PitchedImage rows(dstPitch, dstRows), grid = rows;
    qarnResizeNV12BatchCpu(rows.ptr(), dstPitch, c.dstW, c.dstH, src.ptr(), srcPitch, c.srcW, c.srcH, batch);
    qarnResizeNV12BatchCpuGrid(grid.ptr(), dstPitch, c.dstW, c.dstH, src.ptr(), srcPitch, c.srcW, c.srcH,
                               batch);
    expectSameBytes(rows, grid);
}

// One NV12 picture through the smoothing down-scaler, which leaves pixels near the source's right and
// bottom edges (all of them when up-scaling far) unwritten.
void compareSmooth(const RowsCase& c) {
    const int srcPitch = c.srcW + 24, dstPitch = c.dstW + 40;
    const int srcRows = 3 * c.srcH / 2;
    PitchedImage src(srcPitch, srcRows);
    fillRandom<uint8_t>(src, srcPitch, 0, srcRows, 8);
    PitchedImage rows(dstPitch, c.dstH + (c.dstH + 1) / 2), grid = rows;
    qarnSmoothResizeCpu(rows.ptr(), dstPitch, c.dstW, c.dstH, src.ptr(), srcPitch, c.srcW, c.srcH);
    qarnSmoothResizeCpuGrid(grid.ptr(), dstPitch, c.dstW, c.dstH, src.ptr(), srcPitch, c.srcW, c.srcH);
    expectSameBytes(rows, grid);
}

class ResizeRowsTest : public ::testing::TestWithParam<RowsCase> {};

TEST_P(ResizeRowsTest, NV12) {
    compareYUV420SP<uint8_t>(GetParam());
}
TEST_P(ResizeRowsTest, P016) {
    compareYUV420SP<uint16_t>(GetParam());
}
TEST_P(ResizeRowsTest, YUV444P) {
    compareYUV444P<uint8_t>(GetParam());
}
TEST_P(ResizeRowsTest, YUV444P16) {
    compareYUV444P<uint16_t>(GetParam());
}
TEST_P(ResizeRowsTest, NV12NearestBatchOfOne) {
    compareNV12Batch(GetParam(), 1);
}
TEST_P(ResizeRowsTest, NV12Smooth) {
    compareSmooth(GetParam());
}

// Batches the engine never asks for, but the kernel defines: several pictures in one pass, and more
// than the grid's 32 picture slots.
TEST(ResizeRowsBatchTest, NV12NearestSeveralPictures) {
    for (const int batch : {2, 3, 33}) {
        SCOPED_TRACE(batch);
        compareNV12Batch(RowsCase{"DownOdd", 21, 13, 9, 7}, batch);
        compareNV12Batch(RowsCase{"UpOdd", 9, 7, 21, 13}, batch);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ResizeRowsTest,
    ::testing::Values(RowsCase{"Same", 64, 48, 64, 48}, RowsCase{"DownFullHdToHd", 1920, 1080, 1280, 720},
                      RowsCase{"DownHalf", 640, 360, 320, 180}, RowsCase{"DownFarOdd", 640, 360, 33, 17},
                      RowsCase{"DownOdd", 101, 67, 45, 29}, RowsCase{"UpOdd", 37, 23, 53, 31},
                      RowsCase{"UpTenfold", 16, 8, 160, 90}, RowsCase{"UpOddToOdd", 361, 289, 961, 541},
                      RowsCase{"OddSourceSameWidth", 45, 29, 45, 60},
                      RowsCase{"TooSmallForABlock", 8, 6, 1, 1}, RowsCase{"Tiny", 3, 3, 2, 2}),
    [](const ::testing::TestParamInfo<RowsCase>& info) { return std::string(info.param.name); });

}  // namespace
