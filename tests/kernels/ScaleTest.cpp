/*
 * Scales an odd-sized 4:2:0 picture once in semi-planar form and checks both of its planes against
 * the reference bilinear read. It then splits the same chroma into separate U and V planes and
 * scales again in planar form. The planar output must match the first run: the luma buffer must be
 * identical byte for byte, and U and V must equal the even and odd channels.
 */
#include <gtest/gtest.h>

#include "KernelTestImage.h"
#include "ReferenceBilinear.h"
#include "Scale.h"

using namespace kernel_test;

namespace {

// NV12 through ScaleYUV420 against the reference, at odd sizes ((W + 1) / 2 chroma pairs), and the
// planar form against the semi-planar one on the same chroma.
TEST(ScaleTest, SemiPlanarMatchesReferenceAndPlanarAgrees) {
    const int sw = 37, sh = 23, dw = 53, dh = 31;
    // Odd sizes round chroma up: 37 and 23 give 19 x 12 source pairs, and 53 and 31 give 27 x 16
    // destination pairs.
    const int scw = (sw + 1) / 2, sch = (sh + 1) / 2, dcw = (dw + 1) / 2, dch = (dh + 1) / 2;
    PitchedImage srcY(sw + 3, sh), srcUV(2 * scw + 5, sch), dstY(dw + 1, dh), dstUV(2 * dcw + 2, dch);
    fillRandom<uint8_t>(srcY, sw, 0, sh, 1);
    fillRandom<uint8_t>(srcUV, 2 * scw, 0, sch, 2);
    // A null V pointer and the final true select the interleaved form.
    nvcsdk_12_1::ScaleYUV420("p", dstY.ptr(), dstUV.ptr(), nullptr, dstY.pitch, dstUV.pitch, dw, dh,
                             srcY.ptr(), srcUV.ptr(), nullptr, srcY.pitch, srcUV.pitch, sw, sh, true);
    const PlaneView luma{&srcY, 0, sw, sh, 1}, chroma{&srcUV, 0, scw, sch, 2};
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            const double ref =
                std::floor(referenceBilinear<uint8_t>(luma, x * double(sw) / dw, y * double(sh) / dh, 0));
            ASSERT_NEAR(dstY.at<uint8_t>(x, y), ref, 2) << x << "," << y;
        }
        // Column dw is the first padding byte of each luma row and must not be written.
        ASSERT_TRUE(dstY.untouched<uint8_t>(dw, y));
    }
    for (int y = 0; y < dch; ++y) {
        for (int x = 0; x < 2 * dcw; ++x) {
            // Chroma is scaled by its own size ratio (19 / 27 across), not the luma one, and with
            // no half-row offset.
            const double ref = std::floor(referenceBilinear<uint8_t>(chroma, (x / 2) * double(scw) / dcw,
                                                                     y * double(sch) / dch, x % 2));
            ASSERT_NEAR(dstUV.at<uint8_t>(x, y), ref, 2) << x << "," << y;
        }
    }

    PitchedImage srcU(scw, sch), srcV(scw, sch), dstY2(dw + 1, dh), dstU(dcw, dch), dstV(dcw, dch);
    for (int y = 0; y < sch; ++y) {
        for (int x = 0; x < scw; ++x) {
            srcU.at<uint8_t>(x, y) = srcUV.at<uint8_t>(2 * x, y);
            srcV.at<uint8_t>(x, y) = srcUV.at<uint8_t>(2 * x + 1, y);
        }
    }
    nvcsdk_12_1::ScaleYUV420("p", dstY2.ptr(), dstU.ptr(), dstV.ptr(), dstY2.pitch, dcw, dw, dh, srcY.ptr(),
                             srcU.ptr(), srcV.ptr(), srcY.pitch, scw, sw, sh, false);
    // Includes the untouched padding column, so both runs also leave the same bytes there.
    EXPECT_EQ(dstY2.data, dstY.data);
    for (int y = 0; y < dch; ++y) {
        for (int x = 0; x < dcw; ++x) {
            ASSERT_EQ(dstU.at<uint8_t>(x, y), dstUV.at<uint8_t>(2 * x, y));
            ASSERT_EQ(dstV.at<uint8_t>(x, y), dstUV.at<uint8_t>(2 * x + 1, y));
        }
    }
}

}  // namespace
