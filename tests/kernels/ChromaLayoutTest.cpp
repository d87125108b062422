/*
 * Checks the kernels that convert NV12/P016 to planar 4:4:4 and back, comparing each output
 * against a per-sample reference on sentinel-filled pitched buffers. The parameterised suite runs
 * each direction at 8 and 16 bits over sizes with odd widths and odd heights. Only the area
 * truncated to even width and even height may be written, and every other sample up to the pitch
 * must keep the sentinel. Two fixed cases pin the odd-height plane offsets and the truncating
 * average. A round trip shows that replicating chroma and then averaging it restores the NV12
 * bytes exactly.
 */
#include <gtest/gtest.h>

#include "ChromaLayout.h"
#include "KernelTestImage.h"

using namespace kernel_test;

namespace {

// One picture size in samples, not bytes.
struct LayoutCase {
    int w, h;
};

class ChromaLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Reference: replicate each chroma pair over its 2 x 2 block; the odd last row and column stay unwritten.
template <typename T>
void checkNv12To444(const LayoutCase& c) {
    // The kernels take the sample size as a flag, so it is derived from T here.
    const bool b16 = sizeof(T) == 2;
    // Both pitches are padded past the row, and they differ, so a kernel that writes past the
    // width or uses the wrong pitch shows up.
    const int srcPitch = c.w * sizeof(T) + 6, dstPitch = c.w * sizeof(T) + 10;
    // One chroma row serves two luma rows, rounded up: h = 23 gives 12.
    const int chromaRows = (c.h + 1) / 2;
    PitchedImage src(srcPitch, c.h + chromaRows);
    fillRandom<T>(src, c.w, 0, c.h, 31);
    // Chroma rows hold interleaved U,V pairs, so the width is rounded up to even: w = 37 fills 38
    // samples, with a different seed from luma.
    fillRandom<T>(src, (c.w + 1) / 2 * 2, c.h, chromaRows, 32);
    const int evenW = c.w & ~1, evenH = c.h & ~1;
    // Three planes, Y, U and V, each evenH rows tall; the planes are spaced by the even height,
    // not by h.
    PitchedImage dst(dstPitch, 3 * evenH);
    nvcsdk_12_1::NV12toYUV444P(dst.ptr(), src.ptr(), dstPitch, srcPitch, c.w, c.h, b16, nullptr);
    for (int plane = 0; plane < 3; ++plane) {
        for (int y = 0; y < evenH; ++y) {
            for (int x = 0; x < dstPitch / static_cast<int>(sizeof(T)); ++x) {
                if (x >= evenW) {
                    // Samples from evenW up to the pitch, which covers the odd last column and the
                    // padding, must still hold the sentinel.
                    ASSERT_TRUE(dst.untouched<T>(x, plane * evenH + y));
                    continue;
                }
                // U (plane 1) takes the even column of the pair and V (plane 2) the odd one, from
                // chroma row y / 2 below the h luma rows; plane 2, x = 5, y = 3 reads source (5, h
                // + 1).
                const T expect = plane == 0 ? src.at<T>(x, y) : src.at<T>((x & ~1) + plane - 1, c.h + y / 2);
                ASSERT_EQ(dst.at<T>(x, plane * evenH + y), expect) << plane << ":" << x << "," << y;
            }
        }
    }
}

// Reference: the truncating mean of each 2 x 2 chroma block.
template <typename T>
void check444ToNv12(const LayoutCase& c) {
    const bool b16 = sizeof(T) == 2;
    const int srcPitch = c.w * sizeof(T) + 4, dstPitch = c.w * sizeof(T) + 12;
    // Here the source planes are spaced by the full h, while the 4:4:4 output of the other
    // direction is spaced by the even height.
    PitchedImage src(srcPitch, 3 * c.h);
    fillRandom<T>(src, c.w, 0, 3 * c.h, 41);
    const int evenW = c.w & ~1, evenH = c.h & ~1;
    // evenH luma rows, then evenH / 2 rows of interleaved chroma.
    PitchedImage dst(dstPitch, evenH + evenH / 2);
    nvcsdk_12_1::YUV444PtoNV12(dst.ptr(), src.ptr(), dstPitch, srcPitch, c.w, c.h, b16, nullptr);
    for (int y = 0; y < evenH + evenH / 2; ++y) {
        for (int x = 0; x < dstPitch / static_cast<int>(sizeof(T)); ++x) {
            if (x >= evenW) {
                ASSERT_TRUE(dst.untouched<T>(x, y));
                continue;
            }
            long expect;
            if (y < evenH) {
                expect = src.at<T>(x, y);
            } else {
                // Even output columns take U and odd ones take V; chroma row cy averages rows 2cy
                // and 2cy + 1 of that plane at columns cx and cx + 1.
                const int plane = 1 + x % 2, cx = x & ~1, cy = 2 * (y - evenH);
                const int row = plane * c.h + cy;
                // The sum is taken in long so that four 16-bit samples cannot overflow, and
                // integer division truncates.
                expect = (static_cast<long>(src.at<T>(cx, row)) + src.at<T>(cx + 1, row) +
                          src.at<T>(cx, row + 1) + src.at<T>(cx + 1, row + 1)) /
                         4;
            }
            ASSERT_EQ(dst.at<T>(x, y), expect) << x << "," << y;
        }
    }
}

TEST_P(ChromaLayoutTest, Nv12To444) {
    checkNv12To444<uint8_t>(GetParam());
}
TEST_P(ChromaLayoutTest, P016To444P16) {
    checkNv12To444<uint16_t>(GetParam());
}
TEST_P(ChromaLayoutTest, YUV444PToNv12) {
    check444ToNv12<uint8_t>(GetParam());
}
TEST_P(ChromaLayoutTest, YUV444P16ToP016) {
    check444ToNv12<uint16_t>(GetParam());
}

// Covers the minimum 2 x 2, odd width and odd height (37 x 23), odd height only (64 x 9) and odd
// width only (33 x 48).
INSTANTIATE_TEST_SUITE_P(Sizes, ChromaLayoutTest,
                         ::testing::Values(LayoutCase{2, 2}, LayoutCase{37, 23}, LayoutCase{64, 9},
                                           LayoutCase{33, 48}, LayoutCase{100, 60}));

// With an odd height the 4:4:4 planes are laid out for the even height: U begins at row h - 1 while the
// source chroma plane begins at row h.
TEST(ChromaLayoutOddHeightTest, UPlaneStartsAtTheEvenHeight) {
    const int w = 4, h = 5;
    // Pitch equals width, so 5 luma rows and 3 chroma rows are packed with no padding.
    PitchedImage src(w, h + 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // 10 * y + x lets each luma value name its own row and column.
            src.at<uint8_t>(x, y) = static_cast<uint8_t>(10 * y + x);
        }
    }
    src.at<uint8_t>(0, h) = 200;  // U of chroma row 0
    src.at<uint8_t>(1, h) = 100;  // V of chroma row 0
    // Three planes of the even height 4.
    PitchedImage dst(w, 3 * 4);
    nvcsdk_12_1::NV12toYUV444P(dst.ptr(), src.ptr(), w, w, w, h, false, nullptr);
    // 30 is 10 * 3 + 0 from the luma fill.
    EXPECT_EQ(dst.at<uint8_t>(0, 3), 30);   // luma row 3, the last one with a thread
    EXPECT_EQ(dst.at<uint8_t>(0, 4), 200);  // U plane row 0
    // Row 5 is U plane row 1; rows 0-1 and columns 0-1 share chroma pair 0, so it repeats 200.
    EXPECT_EQ(dst.at<uint8_t>(1, 5), 200);
    // Row 8 = 2 * 4 starts the V plane.
    EXPECT_EQ(dst.at<uint8_t>(0, 8), 100);  // V plane row 0
}

// U sums to 1 + 2 + 2 + 2 = 7, and 7 / 4 truncates to 1; V sums to 3 * 255 + 254 = 1019, and 1019
// / 4 = 254.
TEST(ChromaLayoutTruncationTest, SevenQuartersWritesOne) {
    const int w = 2, h = 2;
    PitchedImage src(w, 3 * h);
    const uint8_t luma[] = {16, 17, 18, 19};
    const uint8_t u[] = {1, 2, 2, 2};
    const uint8_t v[] = {255, 255, 255, 254};
    for (int i = 0; i < 4; ++i) {
        src.at<uint8_t>(i % 2, i / 2) = luma[i];
        // i % 2 and i / 2 lay the four values out row by row as a 2 x 2 block; U starts at row h
        // and V at row 2h.
        src.at<uint8_t>(i % 2, h + i / 2) = u[i];
        src.at<uint8_t>(i % 2, 2 * h + i / 2) = v[i];
    }
    PitchedImage dst(w, 3);
    nvcsdk_12_1::YUV444PtoNV12(dst.ptr(), src.ptr(), w, w, w, h, false, nullptr);
    EXPECT_EQ(dst.data, (std::vector<uint8_t>{16, 17, 18, 19, 1, 254}));
}

// Replicating chroma and averaging it back gives the same picture, 8 and 16 bit.
template <typename T>
void roundTrip(int w, int h) {
    const bool b16 = sizeof(T) == 2;
    const int pitch = w * sizeof(T);
    // The pitch has no padding and the heights are even, so every byte is filled and whole buffers
    // can be compared.
    PitchedImage nv12(pitch, h + h / 2);
    fillRandom<T>(nv12, w, 0, h + h / 2, 51);
    PitchedImage yuv444(pitch, 3 * h), back(pitch, h + h / 2);
    nvcsdk_12_1::NV12toYUV444P(yuv444.ptr(), nv12.ptr(), pitch, pitch, w, h, b16, nullptr);
    // Each 2 x 2 chroma block now holds four copies of one value, so the truncating mean returns
    // that value exactly.
    nvcsdk_12_1::YUV444PtoNV12(back.ptr(), yuv444.ptr(), pitch, pitch, w, h, b16, nullptr);
    EXPECT_EQ(back.data, nv12.data);
}

TEST(ChromaLayoutRoundTripTest, Nv12To444AndBackIsBitExact) {
    roundTrip<uint8_t>(1920, 1080);
    roundTrip<uint16_t>(352, 288);
}

}  // namespace
