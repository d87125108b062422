// The colour matrices against libswscale's own YUV to RGB conversion (video range in, full range out).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "ColorSpace.h"
#include "KernelTestImage.h"

using namespace kernel_test;

namespace {

TEST(ColorSwscaleTest, Nv12ToBgraMatchesSwscale) {
    // Chroma constant over each 2 x 2 block, so that swscale's chroma interpolation has nothing to blend.
    const int w = 64, h = 32;
    PitchedImage nv12(w, h + h / 2);
    fillRandom<uint8_t>(nv12, w, 0, h, 17, 16, 235);
    fillRandom<uint8_t>(nv12, w, h, h / 2, 18, 40, 216);
    for (const auto& standard : {std::make_pair(1, SWS_CS_ITU709), std::make_pair(6, SWS_CS_ITU601)}) {
        PitchedImage ours(4 * w, h), theirs(4 * w, h);
        nvcsdk_12_1::Nv12ToColor32<nvcsdk_12_1::BGRA32>(nv12.ptr(), w, ours.ptr(), ours.pitch, w, h,
                                                        standard.first);
        SwsContext* sws =
            sws_getContext(w, h, AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_BGRA,
                           SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        const int* coefficients = sws_getCoefficients(standard.second);
        ASSERT_GE(sws_setColorspaceDetails(sws, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16), 0);
        const uint8_t* srcPlanes[2] = {nv12.ptr(), nv12.ptr() + w * h};
        const int srcStrides[2] = {w, w};
        uint8_t* dstPlanes[1] = {theirs.ptr()};
        const int dstStrides[1] = {theirs.pitch};
        sws_scale(sws, srcPlanes, srcStrides, 0, h, dstPlanes, dstStrides);
        sws_freeContext(sws);
        int worst = 0;
        for (size_t i = 0; i < ours.data.size(); ++i) {
            worst = std::max(worst, std::abs(ours.data[i] - theirs.data[i]));
        }
        // swscale scales chroma by 255/224 and luma by 255/219; the matrix here scales both by 255/219,
        // which moves strongly coloured samples by a few steps.
        EXPECT_LE(worst, 6) << standard.first;
        EXPECT_GE(psnr8(std::vector<double>(ours.data.begin(), ours.data.end()),
                        std::vector<double>(theirs.data.begin(), theirs.data.end())),
                  40.0)
            << standard.first;
    }
}

}  // namespace
