/*
 * Checks the 8-to-16 bit widening and 16-to-8 bit narrowing conversions: widening puts each byte
 * in the high byte of its 16-bit word, and narrowing keeps only that high byte. The round trip is
 * run on single values and on NV12-sized surfaces with padded pitches.
 */
#include <gtest/gtest.h>

#include "BitDepth.h"
#include "KernelTestImage.h"

using namespace kernel_test;

namespace {

TEST(BitDepthTest, WidensIntoTheHighByteAndNarrowsBack) {
    uint8_t narrow[2] = {200, 0};
    uint16_t wide[2] = {0, 0};
    // Two pixels in one row, with pitches of 2 and 4 bytes; 200 shifted left by 8 gives 51200.
    nvcsdk_12_1::ConvertUInt8ToUInt16(narrow, wide, 2, 4, 2, 1, nullptr);
    EXPECT_EQ(wide[0], 51200);
    EXPECT_EQ(wide[1], 0);
    // Nonzero low bytes are dropped, not rounded: 51455 narrows to 200 and 255 narrows to 0.
    wide[0] = 51200 + 255;
    wide[1] = 255;
    uint8_t back[2] = {1, 1};
    nvcsdk_12_1::ConvertUInt16ToUInt8(wide, back, 4, 2, 2, 1, nullptr);
    EXPECT_EQ(back[0], 200);
    EXPECT_EQ(back[1], 0);
}

// A whole NV12 surface (luma and chroma rows in one launch) at odd sizes and padded pitches: 8 to 16 to
// 8 bit is bit-exact and nothing outside the rectangle is written.
TEST(BitDepthTest, RoundTripIsBitExactAndStaysInsideTheRectangle) {
    const int cases[][2] = {{37, 23}, {1, 1}, {1921, 1081}};
    for (const auto& c : cases) {
        // NV12 rows: the luma height plus half of it rounded up for chroma, so 23 gives 35 and
        // 1081 gives 1622.
        const int w = c[0], rows = c[1] + (c[1] + 1) / 2;
        PitchedImage src(w + 7, rows);
        fillRandom<uint8_t>(src, w, 0, rows, 61);
        PitchedImage wide(2 * w + 10, rows), back(w + 3, rows);
        nvcsdk_12_1::ConvertUInt8ToUInt16(src.ptr(), reinterpret_cast<uint16_t*>(wide.ptr()), src.pitch,
                                          wide.pitch, w, rows, nullptr);
        nvcsdk_12_1::ConvertUInt16ToUInt8(reinterpret_cast<uint16_t*>(wide.ptr()), back.ptr(), wide.pitch,
                                          back.pitch, w, rows, nullptr);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < w; ++x) {
                ASSERT_EQ(wide.at<uint16_t>(x, y), src.at<uint8_t>(x, y) << 8);
                ASSERT_EQ(back.at<uint8_t>(x, y), src.at<uint8_t>(x, y));
            }
            // The padding past the 2·w converted bytes of each row must still hold kSentinel.
            for (int x = 2 * w; x < wide.pitch; ++x) {
                ASSERT_EQ(wide.at<uint8_t>(x, y), kSentinel);
            }
            for (int x = w; x < back.pitch; ++x) {
                ASSERT_EQ(back.at<uint8_t>(x, y), kSentinel);
            }
        }
    }
}

}  // namespace
