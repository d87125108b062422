/*
 * Checks the 4:2:0 and 4:4:4 scalers in three ways. It records the texture coordinates one kernel
 * thread asks for, and it checks two hand-worked output bytes. It compares whole outputs at odd
 * sizes against the double-precision per-plane reference with a small tolerance, while requiring
 * that every element the scaler should skip (odd last column and row, pitch padding) still reads
 * as untouched. Last, it checks that separate U and V destinations receive the same bytes as the
 * contiguous three-plane layout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "KernelTestImage.h"
#include "ReferenceBilinear.h"
#include "Resize.h"
#include "ResizeKernels.h"

using namespace kernel_test;
using namespace qarn_kernel;

namespace {

// Records where a kernel thread reads its source.
struct RecordingTexture {
    // Borrowed from the test; each read appends its (x, y), and the returned 0 makes the written
    // output irrelevant.
    std::vector<std::pair<float, float>>* calls;
    float operator()(float x, float y) const {
        calls->emplace_back(x, y);
        return 0.0f;
    }
};
// Same recorder for the interleaved chroma texture, which yields one value per channel of a pair.
struct RecordingTexture2 {
    std::vector<std::pair<float, float>>* calls;
    QarnFloat2 operator()(float x, float y) const {
        calls->emplace_back(x, y);
        return {0.0f, 0.0f};
    }
};

// With 1920 / 1280 = 1.5, destination column 2 reads at 2 x 1.5 = 3.0 and column 3 at 4.5, and row
// 1 reads at 1.5, with no half-texel shift. Chroma row 0 reads at 1080 + 0 x 1.5 + 0.5, inside the
// chroma rows stacked under the luma.
TEST(ResizeTest, FullHdToHdReadsAtTheWorkedPositions) {
    std::vector<uint8_t> dst(1280 * 720 * 3 / 2);
    const ResizeParams p = qarnMakeResizeParams(dst.data(), 1280, 1280, 720, 1920, 1080, nullptr, nullptr);
    std::vector<std::pair<float, float>> luma, chroma;
    // Thread (1, 0) writes luma (2, 0), (3, 0), (2, 1), (3, 1) and chroma pair (1, 0).
    ResizeYUV420SPThread<uint8_t>(p, RecordingTexture{&luma}, RecordingTexture2{&chroma}, 1, 0);
    // Four luma reads, one per pixel of the 2x2 block; only three positions are pinned, and the
    // fourth follows from the same arithmetic.
    ASSERT_EQ(luma.size(), 4u);
    EXPECT_EQ(luma[0], std::make_pair(3.0f, 0.0f));
    EXPECT_EQ(luma[1], std::make_pair(4.5f, 0.0f));
    EXPECT_EQ(luma[2], std::make_pair(3.0f, 1.5f));
    ASSERT_EQ(chroma.size(), 1u);
    EXPECT_EQ(chroma[0], std::make_pair(1.5f, 1080.5f));
    // There are 1280 / 2 = 640 thread columns and 720 / 2 = 360 thread rows; 40 is 640 / 16, and
    // 23 is 360 / 16 rounded up.
    EXPECT_EQ(qarnResizeYUV420SPGrid(p).x, 40u);
    EXPECT_EQ(qarnResizeYUV420SPGrid(p).y, 23u);
}

TEST(ResizeTest, FullHdToHdLumaBlendsTheTwoTexelsAroundTheWorkedPosition) {
    PitchedImage src(1920, 1080 * 3 / 2);
    // Fills 1920 samples per row over all 1620 rows, luma and chroma alike.
    fillRandom<uint8_t>(src, 1920, 0, 1620, 7);
    PitchedImage dst(1280, 720 * 3 / 2);
    nvcsdk_12_1::ResizeNV12("p", dst.ptr(), 1280, 1280, 720, src.ptr(), 1920, 1920, 1080, nullptr);
    // texY(3, 0): halfway between texels 2 and 3 of row 0 (row -0.5 clamps to row 0).
    const int expect = static_cast<int>((src.at<uint8_t>(2, 0) + src.at<uint8_t>(3, 0)) / 2.0f);
    // The reference gives xb = 2.5, so i = 2 and weight 0.5; yb = -0.5 gives j = -1, whose clamp
    // makes both rows row 0. The result is the plain mean, truncated.
    EXPECT_EQ(dst.at<uint8_t>(2, 0), expect);
    // texUv(1.5, 1080.5): pair 1 of chroma row 0 exactly (its texel centre).
    EXPECT_EQ(dst.at<uint8_t>(2, 720), src.at<uint8_t>(2, 1080));
    EXPECT_EQ(dst.at<uint8_t>(3, 720), src.at<uint8_t>(3, 1080));
}

struct ResizeCase {
    int srcW, srcH, dstW, dstH;
};

class ResizeDifferentialTest : public ::testing::TestWithParam<ResizeCase> {};

// The 4:2:0 scaler against a per-plane reference; also proves that nothing outside the picture (the
// odd last column and row, the pitch padding) is written.
// A reference coordinate computed in double may land on the neighbouring 1/256 blend weight: allow that
// step (1/256 of the full range) plus the truncation.
template <typename T>
constexpr double tolerance() {
    // 8-bit allows one 1/256 step (about 1) plus 1 for truncation; 16-bit scales that by 257,
    // since 65535 = 255 x 257.
    return sizeof(T) == 1 ? 2.0 : 2.0 * 257.0;
}

template <typename T>
void checkYUV420SP(const ResizeCase& c) {
    const int bps = sizeof(T);
    // Rows are padded by 24 and 40 bytes so the loops below can prove the padding is left alone.
    const int srcPitch = c.srcW * bps + 24, dstPitch = c.dstW * bps + 40;
    // Odd heights round the chroma rows up, e.g. 23 rows give 12.
    const int srcChromaRows = (c.srcH + 1) / 2;
    PitchedImage src(srcPitch, c.srcH + srcChromaRows);
    fillRandom<T>(src, c.srcW, 0, c.srcH, 11);
    // Chroma rows start at row srcH and are filled over whole pairs, so 37 columns give 38
    // samples.
    fillRandom<T>(src, (c.srcW + 1) / 2 * 2, c.srcH, srcChromaRows, 12);
    PitchedImage dst(dstPitch, c.dstH + (c.dstH + 1) / 2);
    if (bps == 1) {
        nvcsdk_12_1::ResizeNV12("p", dst.ptr(), dstPitch, c.dstW, c.dstH, src.ptr(), srcPitch, c.srcW, c.srcH,
                                nullptr);
    } else {
        nvcsdk_12_1::ResizeP016("p", dst.ptr(), dstPitch, c.dstW, c.dstH, src.ptr(), srcPitch, c.srcW, c.srcH,
                                nullptr);
    }
    const PlaneView luma{&src, 0, c.srcW, c.srcH, 1};
    // The chroma view begins below the luma and has two interleaved channels per texel; srcW / 2
    // truncates, so 37 columns give 18 pairs.
    const PlaneView chroma{&src, c.srcH, c.srcW / 2, srcChromaRows, 2};
    const double sx = static_cast<double>(c.srcW) / c.dstW, sy = static_cast<double>(c.srcH) / c.dstH;
    // Only whole 2x2 blocks are written, so a width of 53 gives 52 written columns and the odd
    // last column must stay untouched.
    const int evenW = c.dstW & ~1, evenH = c.dstH & ~1;
    for (int y = 0; y < c.dstH; ++y) {
        // Runs across the full pitch in elements, so the padding past dstW is also checked.
        for (int x = 0; x < dstPitch / bps; ++x) {
            if (x < evenW && y < evenH) {
                // Uses the same x * scale mapping the recording test pins; the floor matches the
                // scaler's truncation.
                const double ref = std::floor(referenceBilinear<T>(luma, x * sx, y * sy, 0));
                ASSERT_NEAR(dst.at<T>(x, y), ref, tolerance<T>()) << x << "," << y;
            } else {
                ASSERT_TRUE(dst.untouched<T>(x, y)) << x << "," << y;
            }
        }
    }
    for (int y = 0; y < (c.dstH + 1) / 2; ++y) {
        for (int x = 0; x < dstPitch / bps; ++x) {
            // The buffer holds (dstH + 1) / 2 chroma rows but only dstH / 2 are written, e.g. 16
            // and 15 for dstH = 31. x / 2 is the pair and x % 2 its channel.
            if (x < evenW && y < c.dstH / 2) {
                const double ref =
                    std::floor(referenceBilinear<T>(chroma, (x / 2) * sx, y * sy + 0.5, x % 2));
                ASSERT_NEAR(dst.at<T>(x, c.dstH + y), ref, tolerance<T>()) << x << "," << y;
            } else {
                ASSERT_TRUE(dst.untouched<T>(x, c.dstH + y)) << x << "," << y;
            }
        }
    }
}

template <typename T>
void checkYUV444P(const ResizeCase& c) {
    const int bps = sizeof(T);
    const int srcPitch = c.srcW * bps + 8, dstPitch = c.dstW * bps + 16;
    // Three planes of srcH rows each, stacked in one pitched image; the destination stacks its
    // planes every dstH rows.
    PitchedImage src(srcPitch, 3 * c.srcH);
    fillRandom<T>(src, c.srcW, 0, 3 * c.srcH, 21);
    PitchedImage dst(dstPitch, 3 * c.dstH);
    if (bps == 1) {
        nvcsdk_12_1::ResizeYUV444P("p", dst.ptr(), dstPitch, c.dstW, c.dstH, src.ptr(), srcPitch, c.srcW,
                                   c.srcH, nullptr);
    } else {
        nvcsdk_12_1::ResizeYUV444P16("p", dst.ptr(), dstPitch, c.dstW, c.dstH, src.ptr(), srcPitch, c.srcW,
                                     c.srcH, nullptr);
    }
    const double sx = static_cast<double>(c.srcW) / c.dstW, sy = static_cast<double>(c.srcH) / c.dstH;
    for (int plane = 0; plane < 3; ++plane) {
        const PlaneView view{&src, plane * c.srcH, c.srcW, c.srcH, 1};
        // Chroma planes are read half a row lower than luma.
        const double offset = plane == 0 ? 0.0 : 0.5;
        for (int y = 0; y < c.dstH; ++y) {
            for (int x = 0; x < dstPitch / bps; ++x) {
                // 4:4:4 has no 2x2 blocks, so every column below dstW of every row is written, and
                // only the padding must stay untouched.
                if (x < c.dstW) {
                    const double ref = std::floor(referenceBilinear<T>(view, x * sx, y * sy + offset, 0));
                    ASSERT_NEAR(dst.at<T>(x, plane * c.dstH + y), ref, tolerance<T>())
                        << plane << ":" << x << "," << y;
                } else {
                    ASSERT_TRUE(dst.untouched<T>(x, plane * c.dstH + y));
                }
            }
        }
    }
}

TEST_P(ResizeDifferentialTest, NV12) {
    checkYUV420SP<uint8_t>(GetParam());
}
TEST_P(ResizeDifferentialTest, P016) {
    checkYUV420SP<uint16_t>(GetParam());
}
TEST_P(ResizeDifferentialTest, YUV444P) {
    checkYUV444P<uint8_t>(GetParam());
}
TEST_P(ResizeDifferentialTest, YUV444P16) {
    checkYUV444P<uint16_t>(GetParam());
}

// These sizes mix up- and down-scaling, odd source and destination sizes, and 1281 x 721, which is
// one past an even size.
INSTANTIATE_TEST_SUITE_P(OddSizes, ResizeDifferentialTest,
                         ::testing::Values(ResizeCase{37, 23, 53, 31}, ResizeCase{101, 67, 45, 29},
                                           ResizeCase{64, 48, 33, 17}, ResizeCase{33, 17, 64, 48},
                                           ResizeCase{1920, 1080, 1281, 721}));

// With the two extra arguments, U and V go to their own 8 x 4 buffers. Without them, all three
// planes follow each other in one 8 x 12 buffer, so bytes 0 to 31 are Y, 32 to 63 are U and 64 to
// 95 are V.
TEST(ResizeTest, ExplicitChromaPlanesAreWrittenWhereGiven) {
    PitchedImage src(16, 3 * 8);
    fillRandom<uint8_t>(src, 16, 0, 24, 3);
    PitchedImage dst(8, 4), u(8, 4), v(8, 4);
    nvcsdk_12_1::ResizeYUV444P("p", dst.ptr(), 8, 8, 4, src.ptr(), 16, 16, 8, nullptr, u.ptr(), v.ptr());
    PitchedImage whole(8, 12);
    nvcsdk_12_1::ResizeYUV444P("p", whole.ptr(), 8, 8, 4, src.ptr(), 16, 16, 8, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(whole.data.begin(), whole.data.begin() + 32), dst.data);
    EXPECT_EQ(std::vector<uint8_t>(whole.data.begin() + 32, whole.data.begin() + 64), u.data);
    EXPECT_EQ(std::vector<uint8_t>(whole.data.begin() + 64, whole.data.end()), v.data);
}

}  // namespace
