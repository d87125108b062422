/*
 * Tests the colour kernels through the constants per matrix index, NV12 to 32-bit colour at known
 * video-range colours in both byte orders, agreement of every other source and output format with
 * the NV12 to BGRA32 path, and an RGB to P016 to RGB round trip. Every source in the comparisons
 * is built from the same NV12 samples: 8-bit values are widened into the high byte of 16-bit
 * samples, and chroma is replicated for 4:4:4. Each path should therefore see the same colours.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ColorSpace.h"
#include "KernelTestImage.h"

using namespace kernel_test;
using namespace nvcsdk_12_1;

namespace {

// Each row gives a matrix index and the luma weights and black, white and maximum levels it must
// yield; EXPECT_EQ on floats requires exactly the listed literal.
TEST(ColorSpaceTest, ConstantsOfEveryColourStandard) {
    struct Row {
        int iMatrix;
        float wr, wb;
        int black, white, max;
    };
    // Indices 9 and 10 expect 16-bit levels and the rest 8-bit levels; indices 0, 1, 2 and 8 share
    // the same weights.
    const Row rows[] = {{4, 0.30f, 0.11f, 16, 235, 255},           {5, 0.299f, 0.114f, 16, 235, 255},
                        {6, 0.299f, 0.114f, 16, 235, 255},         {7, 0.212f, 0.087f, 16, 235, 255},
                        {9, 0.2627f, 0.0593f, 4096, 60160, 65535}, {10, 0.2627f, 0.0593f, 4096, 60160, 65535},
                        {1, 0.2126f, 0.0722f, 16, 235, 255},       {0, 0.2126f, 0.0722f, 16, 235, 255},
                        {2, 0.2126f, 0.0722f, 16, 235, 255},       {8, 0.2126f, 0.0722f, 16, 235, 255}};
    for (const Row& r : rows) {
        // Outputs are zeroed first, so a value that is never assigned fails as 0.
        float wr = 0, wb = 0;
        int black = 0, white = 0, max = 0;
        GetConstants(r.iMatrix, wr, wb, black, white, max);
        EXPECT_EQ(wr, r.wr) << r.iMatrix;
        EXPECT_EQ(wb, r.wb) << r.iMatrix;
        EXPECT_EQ(black, r.black) << r.iMatrix;
        EXPECT_EQ(white, r.white) << r.iMatrix;
        EXPECT_EQ(max, r.max) << r.iMatrix;
    }
}

// A 2 x 2 NV12 picture of one colour.
std::vector<uint8_t> nv12Block(uint8_t y, uint8_t u, uint8_t v) {
    // With pitch 2 this is two luma rows of two samples, followed by one chroma row holding the
    // single U,V pair.
    return {y, y, y, y, u, v};
}

TEST(ColorSpaceTest, VideoWhiteBlackAndRedInBothByteOrders) {
    struct Case {
        uint8_t y, u, v;
        int iMatrix;
        uint8_t r, g, b;
    };
    // Video white 235 and black 16 with neutral chroma should reach 255 and 0, and 126 maps to
    // (126 - 16) * 255 / 219 ≈ 128; the last two rows are strongly coloured samples under matrix
    // 6.
    const Case cases[] = {{235, 128, 128, 1, 255, 255, 255},
                          {16, 128, 128, 1, 0, 0, 0},
                          {126, 128, 128, 1, 128, 128, 128},
                          {81, 90, 240, 6, 255, 0, 0},
                          {145, 54, 34, 6, 0, 255, 0}};
    for (const Case& c : cases) {
        std::vector<uint8_t> src = nv12Block(c.y, c.u, c.v);
        // 2 x 2 pixels of 4 bytes each, so the destination pitch is 8 bytes and the buffer holds
        // 16 bytes.
        uint8_t bgra[16], rgba[16];
        Nv12ToColor32<BGRA32>(src.data(), 2, bgra, 8, 2, 2, c.iMatrix);
        Nv12ToColor32<RGBA32>(src.data(), 2, rgba, 8, 2, 2, c.iMatrix);
        for (int px = 0; px < 4; ++px) {
            // Colour channels may be off by 2 steps for rounding, but alpha must be exactly 255.
            EXPECT_NEAR(bgra[4 * px + 0], c.b, 2);
            EXPECT_NEAR(bgra[4 * px + 1], c.g, 2);
            EXPECT_NEAR(bgra[4 * px + 2], c.r, 2);
            EXPECT_EQ(bgra[4 * px + 3], 255);
            // RGBA must equal BGRA with bytes 0 and 2 swapped.
            EXPECT_EQ(rgba[4 * px + 0], bgra[4 * px + 2]);
            EXPECT_EQ(rgba[4 * px + 1], bgra[4 * px + 1]);
            EXPECT_EQ(rgba[4 * px + 2], bgra[4 * px + 0]);
            EXPECT_EQ(rgba[4 * px + 3], 255);
        }
    }
}

// The 16-bit and 4:4:4 sources, the 64-bit and planar outputs all agree with the NV12 to 32-bit path.
TEST(ColorSpaceTest, EverySourceAndOutputAgreesWithTheNv12Path) {
    // Width 6 gives three chroma pairs per row.
    const int w = 6, h = 4;
    PitchedImage nv12(w, h + h / 2);
    // Luma and chroma both stay within 16..235.
    fillRandom<uint8_t>(nv12, w, 0, h + h / 2, 7, 16, 235);
    PitchedImage p016(2 * w, h + h / 2), yuv444(w, 3 * h), yuv444p16(2 * w, 3 * h);
    for (int y = 0; y < h + h / 2; ++y) {
        for (int x = 0; x < w; ++x) {
            // The shift puts the 8-bit value in the high byte, so the 16-bit paths are expected to
            // give the same 8-bit output as NV12.
            p016.at<uint16_t>(x, y) = static_cast<uint16_t>(nv12.at<uint8_t>(x, y) << 8);
        }
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Each 4:4:4 sample takes its own luma and the U and V of its pair, the values NV12
            // shares over the block.
            const uint8_t s[3] = {nv12.at<uint8_t>(x, y), nv12.at<uint8_t>(x & ~1, h + y / 2),
                                  nv12.at<uint8_t>((x & ~1) + 1, h + y / 2)};
            for (int plane = 0; plane < 3; ++plane) {
                yuv444.at<uint8_t>(x, plane * h + y) = s[plane];
                yuv444p16.at<uint16_t>(x, plane * h + y) = static_cast<uint16_t>(s[plane] << 8);
            }
        }
    }
    PitchedImage ref(4 * w, h);
    // Reference pitch 4 * w has no padding, so whole vectors compare.
    Nv12ToColor32<BGRA32>(nv12.ptr(), w, ref.ptr(), ref.pitch, w, h, 1);

    PitchedImage out(4 * w, h);
    P016ToColor32<BGRA32>(p016.ptr(), p016.pitch, out.ptr(), out.pitch, w, h, 1);
    EXPECT_EQ(out.data, ref.data);
    YUV444ToColor32<BGRA32>(yuv444.ptr(), yuv444.pitch, out.ptr(), out.pitch, w, h, 1);
    EXPECT_EQ(out.data, ref.data);
    YUV444P16ToColor32<BGRA32>(yuv444p16.ptr(), yuv444p16.pitch, out.ptr(), out.pitch, w, h, 1);
    EXPECT_EQ(out.data, ref.data);

    PitchedImage wide(8 * w, h);
    Nv12ToColor64<BGRA64>(nv12.ptr(), w, wide.ptr(), wide.pitch, w, h, 1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < 4 * w; ++x) {
            // Dividing by 257 maps 65535 to 255, so each 16-bit channel must lie within half a
            // step of the 8-bit reference.
            ASSERT_NEAR(wide.at<uint16_t>(x, y) / 257.0, ref.at<uint8_t>(x, y), 0.51) << x << "," << y;
        }
    }

    PitchedImage planar(w, 3 * h), planarRgb(w, 3 * h);
    // Planar output is three planes of h rows with pitch w and no alpha plane.
    Nv12ToColorPlanar<BGRA32>(nv12.ptr(), w, planar.ptr(), w, w, h, 1);
    Nv12ToColorPlanar<RGBA32>(nv12.ptr(), w, planarRgb.ptr(), w, w, h, 1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                // The BGRA32 planes match reference bytes 0, 1 and 2 in order, and the RGBA32
                // planes match them reversed.
                ASSERT_EQ(planar.at<uint8_t>(x, c * h + y), ref.at<uint8_t>(4 * x + c, y));
                ASSERT_EQ(planarRgb.at<uint8_t>(x, c * h + y), ref.at<uint8_t>(4 * x + 2 - c, y));
            }
        }
    }
}

// RGB to P016 and back, on colours that are constant over each 2 x 2 block so that chroma subsampling
// loses nothing, in BT.709 and BT.2020 ranges.
TEST(ColorSpaceTest, Bgra64ToP016AndBackKeepsTheColour) {
    const int w = 8, h = 4;
    for (int iMatrix : {1, 9}) {
        PitchedImage bgra(8 * w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Blocks of 2 x 2 pixels, four per row: pixel (5, 3) is block 1 * 4 + 2 = 6.
                const int block = (y / 2) * (w / 2) + x / 2;
                // Block 7 gives 57000, 18000 and 20000 + 3000 * 1 = 23000, all inside 16-bit
                // range.
                BGRA64 c{static_cast<uint16_t>(8000 + 7000 * block),
                         static_cast<uint16_t>(60000 - 6000 * block),
                         static_cast<uint16_t>(20000 + 3000 * (block % 3)), 65535};
                std::memcpy(&bgra.at<uint64_t>(x, y), &c, sizeof(c));
            }
        }
        PitchedImage p016(2 * w, h + h / 2), back(8 * w, h);
        Bgra64ToP016<BGRA64>(bgra.ptr(), bgra.pitch, p016.ptr(), p016.pitch, w, h, iMatrix);
        P016ToColor64<BGRA64>(p016.ptr(), p016.pitch, back.ptr(), back.pitch, w, h, iMatrix);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < 4 * w; ++x) {
                // Compared per 16-bit channel, alpha included, within 8 steps.
                ASSERT_NEAR(back.at<uint16_t>(x, y), bgra.at<uint16_t>(x, y), 8)
                    << iMatrix << ":" << x << "," << y;
            }
        }
    }
}

}  // namespace
