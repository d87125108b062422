// The SDK 8.2 scalers and the P016 narrowing converter against plain references.
#include <gtest/gtest.h>

#include <algorithm>

#include "KernelTestImage.h"
#include "NvResize.h"

using namespace kernel_test;

namespace {

struct SizeCase {
    int srcW, srcH, dstW, dstH;
};

class BatchResizeTest : public ::testing::TestWithParam<SizeCase> {};

// Nearest sample at the truncated source position; a last odd row or column stays unwritten.
TEST_P(BatchResizeTest, MatchesNearestSampleReference) {
    const SizeCase c = GetParam();
    // An odd height rounds the NV12 rows up (23 gives 35); the pitches are padded by 5 and 9
    // bytes.
    const int srcRows = (3 * c.srcH + 1) / 2, srcPitch = c.srcW + 5, dstPitch = c.dstW + 9;
    PitchedImage src(srcPitch, srcRows);
    // Fills one sample past the width, still inside the padded pitch.
    fillRandom<uint8_t>(src, c.srcW + 1, 0, srcRows, 71);
    PitchedImage dst(dstPitch, c.dstH + (c.dstH + 1) / 2);
    nvcsdk_8_2::resizeNV12Batch("p", src.ptr(), srcPitch, c.srcW, c.srcH, dst.ptr(), dstPitch, c.dstW, c.dstH,
                                1, nullptr);
    const int evenW = c.dstW & ~1, evenH = c.dstH & ~1;
    for (int y = 0; y < c.dstH; ++y) {
        for (int x = 0; x < dstPitch; ++x) {
            if (x < evenW && y < evenH) {
                // Nearest source column and row, truncated: for 1920 to 1280, x = 3 maps to 3 *
                // 1920 / 1280 = 4.
                const int sx = static_cast<int>(static_cast<long>(x) * c.srcW / c.dstW);
                const int sy = static_cast<int>(static_cast<long>(y) * c.srcH / c.dstH);
                ASSERT_EQ(dst.at<uint8_t>(x, y), src.at<uint8_t>(sx, sy)) << x << "," << y;
            } else {
                ASSERT_TRUE(dst.untouched<uint8_t>(x, y)) << x << "," << y;
            }
        }
    }
    for (int cy = 0; cy < (c.dstH + 1) / 2; ++cy) {
        for (int x = 0; x < dstPitch; ++x) {
            if (x < evenW && cy < evenH / 2) {
                const int pair =
                    std::min(static_cast<int>(static_cast<long>(x / 2) * c.srcW / c.dstW), c.srcW / 2 - 1);
                // The chroma row maps row dstH + cy like a luma row, capped at the last source
                // row: for 1080 to 720, cy = 0 gives 1080 and cy = 1 gives 1081.
                const int row = std::min(static_cast<int>(static_cast<long>(c.srcH) * (c.dstH + cy) / c.dstH),
                                         srcRows - 1);
                // x % 2 picks U or V within the pair.
                ASSERT_EQ(dst.at<uint8_t>(x, c.dstH + cy), src.at<uint8_t>(2 * pair + x % 2, row))
                    << x << "," << cy;
            } else {
                ASSERT_TRUE(dst.untouched<uint8_t>(x, c.dstH + cy)) << x << "," << cy;
            }
        }
    }
}

// A shrink, odd sizes enlarged and shrunk, and an enlargement to odd width and height.
INSTANTIATE_TEST_SUITE_P(Sizes, BatchResizeTest,
                         ::testing::Values(SizeCase{1920, 1080, 1280, 720}, SizeCase{37, 23, 53, 31},
                                           SizeCase{101, 67, 45, 29}, SizeCase{720, 576, 1281, 721}));

TEST(BatchResizeTest, LaterPicturesOfABatchMoveDownOnePicture) {
    // Three pictures stacked with no gap, each 3h / 2 rows tall.
    const int w = 16, h = 8, dw = 8, dh = 4, batch = 3;
    const int srcRows = 3 * h / 2, dstRows = 3 * dh / 2;
    PitchedImage src(w, srcRows * batch);
    fillRandom<uint8_t>(src, w, 0, srcRows * batch, 81);
    PitchedImage all(dw, dstRows * batch);
    nvcsdk_8_2::resizeNV12Batch("p", src.ptr(), w, w, h, all.ptr(), dw, dw, dh, batch, nullptr);
    for (int b = 0; b < batch; ++b) {
        PitchedImage one(dw, dstRows);
        // The source is offset by b whole pictures; picture b of the batched output must equal a
        // single-picture call on it.
        nvcsdk_8_2::resizeNV12Batch("p", src.ptr() + b * srcRows * w, w, w, h, one.ptr(), dw, dw, dh, 1,
                                    nullptr);
        EXPECT_TRUE(std::equal(one.data.begin(), one.data.end(), all.data.begin() + b * dstRows * dw)) << b;
    }
}

// Plain reference of the smoothing scaler for scale factors whose tap positions are exact in float.
void referenceSmooth(const PitchedImage& src, int sw, int sh, PitchedImage& dst, int dw, int dh) {
    // Source pixels per destination pixel, e.g. 1920 / 640 = 3.
    const double fx = static_cast<double>(sw) / dw, fy = static_cast<double>(sh) / dh;
    auto at = [&](double x, double y) {
        const int ix = std::min(std::max(static_cast<int>(std::floor(x)), 0), sw - 1);
        // The row clamp uses the full NV12 height, so the same lookup serves luma and chroma rows.
        const int iy = std::min(std::max(static_cast<int>(std::floor(y)), 0), sh * 3 / 2 - 1);
        return static_cast<int>(src.at<uint8_t>(ix, iy));
    };
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            const double sx = x * fx, sy = y * fy;
            // A destination pixel whose source position lies within one pixel of the right or
            // bottom edge is skipped and keeps the sentinel.
            if (sx + 1 >= sw || sy + 1 >= sh) {
                continue;
            }
            // Taps at ±f/3 and ±2f/3 in each direction, 16 in all; f = 3 gives -2, -1, 1 and 2.
            const double ox[4] = {-2 * fx / 3, -fx / 3, fx / 3, 2 * fx / 3};
            const double oy[4] = {-2 * fy / 3, -fy / 3, fy / 3, 2 * fy / 3};
            int total = 0, inner = 0;
            for (int r = 0; r < 4; ++r) {
                for (int k = 0; k < 4; ++k) {
                    const int v = at(sx + ox[k], sy + oy[r]);
                    total += v;
                    inner += (r == 1 || r == 2) && (k == 1 || k == 2) ? v : 0;
                }
            }
            // The 12 outer taps weigh 1/48 each and the 4 inner ones 3/16 each, so the weights sum
            // to 1; each of the two terms is truncated on its own.
            dst.at<uint8_t>(x, y) = static_cast<uint8_t>((total - inner) / 48 + 3 * inner / 16);
            // Each even-even pixel writes one chroma pair: the nearest sample at the even source
            // column in chroma row sh + sy / 2.
            if (x % 2 == 0 && y % 2 == 0) {
                const int c = static_cast<int>(sx) & ~1;
                dst.at<uint8_t>(x, dh + y / 2) = static_cast<uint8_t>(at(c, sh + sy / 2));
                dst.at<uint8_t>(x + 1, dh + y / 2) = static_cast<uint8_t>(at(c + 1, sh + sy / 2));
            }
        }
    }
}

class SmoothResizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SmoothResizeTest, MatchesReference) {
    const SizeCase c = GetParam();
    const int srcRows = c.srcH * 3 / 2, dstRows = c.dstH + (c.dstH + 1) / 2;
    PitchedImage src(c.srcW + 3, srcRows);
    fillRandom<uint8_t>(src, c.srcW, 0, srcRows, 91);
    // dst and ref both start as sentinel, so whole-buffer equality checks written and skipped
    // samples alike.
    PitchedImage dst(c.dstW + 7, dstRows), ref(c.dstW + 7, dstRows);
    nvcsdk_8_2::smoothResize("p", src.ptr(), src.pitch, c.srcW, c.srcH, dst.ptr(), dst.pitch, c.dstW, c.dstH,
                             nullptr);
    referenceSmooth(src, c.srcW, c.srcH, ref, c.dstW, c.dstH);
    EXPECT_EQ(dst.data, ref.data);
}

// Each case shrinks both directions by the same factor: 3, 4, 3 and 2.
INSTANTIATE_TEST_SUITE_P(Reductions, SmoothResizeTest,
                         ::testing::Values(SizeCase{1920, 1080, 640, 360}, SizeCase{1920, 1080, 480, 270},
                                           SizeCase{99, 75, 33, 25}, SizeCase{1280, 720, 640, 360}));

// Scaling up, the last columns and rows map within one pixel of the source edge and keep what the
// buffer held before.
TEST(SmoothResizeEdgeTest, UpScalingLeavesTheLastColumnsAndRowsUntouched) {
    const int sw = 64, sh = 48, dw = 100, dh = 80;
    PitchedImage src(sw, sh * 3 / 2);
    fillRandom<uint8_t>(src, sw, 0, sh * 3 / 2, 5, 0, 200);
    PitchedImage dst(dw, dh * 3 / 2);
    nvcsdk_8_2::smoothResize("p", src.ptr(), sw, sw, sh, dst.ptr(), dw, dw, dh, nullptr);
    // x * 0.64 + 1 < 64 holds up to x = 98; y * 0.6 + 1 < 48 up to y = 78.
    for (int y = 0; y < dh; ++y) {
        EXPECT_TRUE(dst.untouched<uint8_t>(99, y)) << y;
        // Column 98 is written on every row but row 79, which is skipped entirely.
        EXPECT_EQ(dst.untouched<uint8_t>(98, y), y == 79) << y;
    }
    for (int x = 0; x < dw; ++x) {
        EXPECT_TRUE(dst.untouched<uint8_t>(x, 79)) << x;
    }
}

TEST(P016ToNV12Test, KeepsTheHighByteOfTheWholeSurface) {
    const int w = 37, h = 23, rows = h * 3 / 2;
    PitchedImage src(2 * w + 6, rows);
    fillRandom<uint16_t>(src, w, 0, rows, 101);
    // 51200 is 200 * 256, so the high byte is 200 while the low byte is full; the expected 200
    // means the low byte is dropped, not rounded.
    src.at<uint16_t>(0, 0) = 51200 + 255;
    src.at<uint16_t>(w - 1, rows - 1) = 51200;
    // One extra row and 3 extra columns must stay sentinel, so the copy covers exactly w by 3h / 2
    // samples.
    PitchedImage dst(w + 3, rows + 1);
    // The argument order differs from the scalers: source, source pitch, destination pitch, width,
    // height, destination.
    nvcsdk_8_2::p016toNV12(src.ptr(), src.pitch, dst.pitch, w, h, dst.ptr());
    EXPECT_EQ(dst.at<uint8_t>(0, 0), 200);
    EXPECT_EQ(dst.at<uint8_t>(w - 1, rows - 1), 200);
    for (int y = 0; y < rows + 1; ++y) {
        for (int x = 0; x < dst.pitch; ++x) {
            if (x < w && y < rows) {
                // Luma and chroma alike keep only the high byte.
                ASSERT_EQ(dst.at<uint8_t>(x, y), src.at<uint16_t>(x, y) >> 8);
            } else {
                ASSERT_TRUE(dst.untouched<uint8_t>(x, y));
            }
        }
    }
}

}  // namespace
