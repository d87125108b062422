// The SDK 8.2 library's further launchers: the shared scaler and colour kernels give the same bytes as
// the SDK 12.1 ones, and the diagonal filter.
#include <gtest/gtest.h>

#include "ColorSpace.h"
#include "KernelTestImage.h"
#include "NvColorSpace.h"
#include "NvResizeYUV420.h"
#include "Resize.h"
#include "Scale.h"

using namespace kernel_test;

namespace {

TEST(NvLibraryTest, ScalersMatchTheSdk121Build) {
    // Odd sizes, shrunk in both directions; pitches of twice the width let the same buffers serve
    // the P016 calls.
    const int sw = 37, sh = 23, dw = 20, dh = 13;
    PitchedImage src(2 * sw, sh + (sh + 1) / 2);
    // Filling the whole pitch over all rows leaves no sentinel in the source.
    fillRandom<uint8_t>(src, 2 * sw, 0, src.rows, 3);
    PitchedImage a(2 * dw, dh + (dh + 1) / 2), b(2 * dw, dh + (dh + 1) / 2);
    // Both outputs start as sentinel, so equal vectors also mean both launchers leave the same
    // bytes unwritten.
    nvcsdk_12_1::ResizeNV12("p", a.ptr(), a.pitch, dw, dh, src.ptr(), src.pitch, sw, sh, nullptr);
    nvcsdk_8_2::ResizeNv12("p", b.ptr(), b.pitch, dw, dh, src.ptr(), src.pitch, sw, sh, nullptr);
    EXPECT_EQ(a.data, b.data);
    // a and b are reused after comparing equal, so bytes that a call leaves unwritten still match.
    nvcsdk_12_1::ResizeP016("p", a.ptr(), a.pitch, dw, dh, src.ptr(), src.pitch, sw, sh, nullptr);
    nvcsdk_8_2::ResizeP016("p", b.ptr(), b.pitch, dw, dh, src.ptr(), src.pitch, sw, sh, nullptr);
    EXPECT_EQ(a.data, b.data);
    // Luma and chroma go in as separate pointers, with chroma starting pitch * height bytes in;
    // the third plane is null.
    nvcsdk_12_1::ScaleYUV420("p", a.ptr(), a.ptr() + a.pitch * dh, nullptr, a.pitch, a.pitch, dw, dh,
                             src.ptr(), src.ptr() + src.pitch * sh, nullptr, src.pitch, src.pitch, sw, sh,
                             true);
    nvcsdk_8_2::ScaleYUV420("p", b.ptr(), b.ptr() + b.pitch * dh, nullptr, b.pitch, b.pitch, dw, dh,
                            src.ptr(), src.ptr() + src.pitch * sh, nullptr, src.pitch, src.pitch, sw, sh,
                            true);
    EXPECT_EQ(a.data, b.data);
}

TEST(NvLibraryTest, ColourConversionsMatchTheSdk121Build) {
    const int w = 6, h = 4;
    PitchedImage nv12(2 * w, h + h / 2);
    fillRandom<uint8_t>(nv12, 2 * w, 0, nv12.rows, 9);
    // 8 bytes per pixel across three planes of h rows, room enough for every output below.
    PitchedImage a(8 * w, 3 * h), b(8 * w, 3 * h);
    nvcsdk_12_1::Nv12ToColor32<nvcsdk_12_1::BGRA32>(nv12.ptr(), nv12.pitch, a.ptr(), a.pitch, w, h, 6);
    nvcsdk_8_2::Nv12ToBgra32(nv12.ptr(), nv12.pitch, b.ptr(), b.pitch, w, h, 6);
    EXPECT_EQ(a.data, b.data);
    // These calls pass no matrix index and rely on the launchers' default arguments.
    nvcsdk_12_1::Nv12ToColor64<nvcsdk_12_1::BGRA64>(nv12.ptr(), nv12.pitch, a.ptr(), a.pitch, w, h);
    nvcsdk_8_2::Nv12ToBgra64(nv12.ptr(), nv12.pitch, b.ptr(), b.pitch, w, h);
    EXPECT_EQ(a.data, b.data);
    // The widths are cut for 16-bit and 64-bit sources so that each row stays inside the 2 * w
    // byte pitch of the random source.
    nvcsdk_12_1::P016ToColor32<nvcsdk_12_1::BGRA32>(nv12.ptr(), nv12.pitch, a.ptr(), a.pitch, w / 2, h);
    nvcsdk_8_2::P016ToBgra32(nv12.ptr(), nv12.pitch, b.ptr(), b.pitch, w / 2, h);
    EXPECT_EQ(a.data, b.data);
    nvcsdk_12_1::P016ToColor64<nvcsdk_12_1::BGRA64>(nv12.ptr(), nv12.pitch, a.ptr(), a.pitch, w / 2, h);
    nvcsdk_8_2::P016ToBgra64(nv12.ptr(), nv12.pitch, b.ptr(), b.pitch, w / 2, h);
    EXPECT_EQ(a.data, b.data);
    nvcsdk_12_1::Nv12ToColorPlanar<nvcsdk_12_1::BGRA32>(nv12.ptr(), nv12.pitch, a.ptr(), a.pitch, w, h);
    nvcsdk_8_2::Nv12ToBgrPlanar(nv12.ptr(), nv12.pitch, b.ptr(), b.pitch, w, h);
    EXPECT_EQ(a.data, b.data);
    nvcsdk_12_1::P016ToColorPlanar<nvcsdk_12_1::BGRA32>(nv12.ptr(), nv12.pitch, a.ptr(), a.pitch, w / 2, h);
    nvcsdk_8_2::P016ToBgrPlanar(nv12.ptr(), nv12.pitch, b.ptr(), b.pitch, w / 2, h);
    EXPECT_EQ(a.data, b.data);
    nvcsdk_12_1::Bgra64ToP016<nvcsdk_12_1::BGRA64>(nv12.ptr(), nv12.pitch, a.ptr(), a.pitch, w / 4, h);
    nvcsdk_8_2::Bgra64ToP016(nv12.ptr(), nv12.pitch, b.ptr(), b.pitch, w / 4, h);
    EXPECT_EQ(a.data, b.data);
}

TEST(NvLibraryTest, DiagonalFilterBlendsByTheClampedWeight) {
    // 4 x 3, value 10 * row + column; the centre sample (1, 1) = 11 has diagonals 0, 2, 20, 22 (mean 11)
    // at distance 1 and, at distance 2, columns -1 -> 1 (clamped to the same channel) and 3.
    PitchedImage src(4, 3);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            // Adding 40 at (1, 1) makes the centre 51, which differs from its diagonal mean.
            src.at<uint8_t>(x, y) = static_cast<uint8_t>(10 * y + x + (x == 1 && y == 1 ? 40 : 0));
        }
    }
    // The expected values blend the centre and the diagonal mean by the weight clamped to [0, 1]:
    // 0.5 gives (51 + 11) / 2 = 31, 7 acts as 1 and gives 11, and -1 acts as 0 and gives 51.
    struct Case {
        int distance;
        float weight;
        uint8_t expect;
    };
    // Centre 51, diagonal mean 11 (distance 1) or (1 + 3 + 21 + 23) / 4 = 12 (distance 2).
    for (const Case& c : {Case{1, 0.0f, 51}, Case{1, 1.0f, 11}, Case{1, 0.5f, 31}, Case{1, 7.0f, 11},
                          Case{1, -1.0f, 51}, Case{2, 1.0f, 12}}) {
        // A fresh buffer for each case; only the centre sample is checked.
        PitchedImage dst(4, 3);
        nvcsdk_8_2::bilinearFilter(src.ptr(), 4, dst.ptr(), 4, 4, 3, c.distance, c.weight);
        EXPECT_EQ(dst.at<uint8_t>(1, 1), c.expect) << c.distance << " " << c.weight;
    }
}

}  // namespace
