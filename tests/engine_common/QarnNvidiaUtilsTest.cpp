/*
 * Tests the helpers that turn configuration text and engine codes into NVIDIA SDK values, and SDK
 * values into printable names. Expectations that differ between the two SDK builds switch on
 * TEST_HAS_AV1. Text parsing is checked for its case rules and substring matching, the codec
 * mapping for its table and for the exception on unmapped values, and the name helpers for their
 * fallbacks on out-of-range input.
 */
#include "QarnNvidiaUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "BuildExpectations.h"

namespace {

// A string holding one NUL byte has length 1 and counts as not empty, so the test is on length
// rather than on C-string content.
TEST(QarnNvidiaUtilsTest, EmptyIsTrueOnlyForTheEmptyText) {
    EXPECT_TRUE(qarnEmpty(""));
    EXPECT_FALSE(qarnEmpty(" "));
    EXPECT_FALSE(qarnEmpty(std::string(1, '\0')));
}

// "bilinear" is tested before "smooth_downscaling", so text holding both gives 1 in either order.
// "smooth downscaling" with a space and the truncated "bilinea" match neither and give 0.
TEST(QarnNvidiaUtilsTest, FilteringTypeIsACaseInsensitiveSubstringTestWithBilinearFirst) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"", 0},
        {"bilinear", 1},
        {"BiLinear", 1},
        {"x-bilinear-y", 1},
        {"smooth_downscaling", 2},
        {"Smooth_Downscaling", 2},
        {"smooth_downscaling,bilinear", 1},
        {"bilinear smooth_downscaling", 1},
        {"smooth downscaling", 0},
        {"bilinea", 0},
        {"nearest", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, qarnNvidiaFilteringTypeFromString(c.text)) << "\"" << c.text << "\"";
    }
}

// Anything other than the three exact lowercase words gives -1, including the same words with
// other case or with spaces around them.
TEST(QarnNvidiaUtilsTest, DeinterlaceModeIsAnExactCaseSensitiveMatch) {
    EXPECT_EQ(0, qarnVideoDeintMode("weave"));
    EXPECT_EQ(1, qarnVideoDeintMode("bob"));
    EXPECT_EQ(2, qarnVideoDeintMode("adaptive"));
    for (const char* other : {"", "Bob", "WEAVE", "bob ", " adaptive", "none"}) {
        EXPECT_EQ(-1, static_cast<int>(qarnVideoDeintMode(other))) << "\"" << other << "\"";
    }
}

// The mapping is not the identity: 3 maps to 4, 4 to 8, 6 to 3 and 7 to 5, and 5 has no entry at
// all.
TEST(QarnNvidiaUtilsTest, VideoCodecMapsToTheDecoderCodec) {
    const struct {
        int from;
        int to;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {6, 3}, {7, 5}, {8, 9}, {9, 10}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.to, static_cast<int>(qarnVideoCodecToCudaVideoCodec(static_cast<QarnVideoCodec>(c.from))))
            << c.from;
    }
#if TEST_HAS_AV1
    EXPECT_EQ(11, static_cast<int>(qarnVideoCodecToCudaVideoCodec(QarnVideoCodec_AV1)));
#endif
}

// Every unmapped value throws runtime_error with the same fixed message. In a build without AV1,
// 10 is added to the unmapped values.
TEST(QarnNvidiaUtilsTest, VideoCodecWithoutDecoderCodecThrows) {
    std::vector<int> unmapped = {-1, 5, 11, 12, 1000};
#if !TEST_HAS_AV1
    unmapped.push_back(10);
#endif
    for (int codec : unmapped) {
        try {
            qarnVideoCodecToCudaVideoCodec(static_cast<QarnVideoCodec>(codec));
            ADD_FAILURE() << codec << " did not throw";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ("Cannot convert QarnVideoCodec type to CudaVideoCodec type", error.what()) << codec;
        }
    }
}

// The four-character values are packed with the first character in the top byte. IYUV, YV12, NV12,
// YUYV and UYVY have names, while VYUY falls to "Unknown". 12 gives "Invalid", but 13 and -1 give
// "Unknown".
TEST(QarnNvidiaUtilsTest, VideoCodecStrings) {
    const struct {
        int codec;
        const char* name;
    } cases[] = {
        {0, "MPEG-1"},
        {1, "MPEG-2"},
        {2, "MPEG-4 (ASP)"},
        {3, "VC-1/WMV"},
        {4, "AVC/H.264"},
        {5, "M-JPEG"},
        {6, "H.264/SVC"},
        {7, "H.264/MVC"},
        {8, "H.265/HEVC"},
        {9, "VP8"},
        {10, "VP9"},
#if TEST_HAS_AV1
        {11, "AV1"},
#else
        {11, "Unknown"},
#endif
        {12, "Invalid"},
        {13, "Unknown"},
        {-1, "Unknown"},
        {('I' << 24) | ('Y' << 16) | ('U' << 8) | 'V', "YUV  4:2:0"},
        {('Y' << 24) | ('V' << 16) | ('1' << 8) | '2', "YV12 4:2:0"},
        {('N' << 24) | ('V' << 16) | ('1' << 8) | '2', "NV12 4:2:0"},
        {('Y' << 24) | ('U' << 16) | ('Y' << 8) | 'V', "YUYV 4:2:2"},
        {('U' << 24) | ('Y' << 16) | ('V' << 8) | 'Y', "UYVY 4:2:2"},
        {('V' << 24) | ('Y' << 16) | ('U' << 8) | 'Y', "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.name, GetVideoCodecString(static_cast<cudaVideoCodec>(c.codec))) << c.codec;
    }
}

TEST(QarnNvidiaUtilsTest, ChromaFormatStrings) {
    const struct {
        int format;
        const char* name;
    } cases[] = {{0, "YUV 400 (Monochrome)"},
                 {1, "YUV 420"},
                 {2, "YUV 422"},
                 {3, "YUV 444"},
                 {4, "Unknown"},
                 {-1, "Unknown"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(c.name, GetVideoChromaFormatString(static_cast<cudaVideoChromaFormat>(c.format)))
            << c.format;
    }
}

// Known codes give the driver's description text, and an unknown code gives a null pointer rather
// than a placeholder. The fatal reports print that null pointer as "(null)".
TEST(QarnNvidiaUtilsTest, CudaErrorStringIsTheDriverDescriptionOrNull) {
    EXPECT_STREQ("no error", qarnCudaErrorToStaticString(CUDA_SUCCESS));
    EXPECT_STREQ("invalid argument", qarnCudaErrorToStaticString(CUDA_ERROR_INVALID_VALUE));
    EXPECT_STREQ("operation not supported", qarnCudaErrorToStaticString(CUDA_ERROR_NOT_SUPPORTED));
    EXPECT_EQ(nullptr, qarnCudaErrorToStaticString(static_cast<CUresult>(123456)));
}

}  // namespace
