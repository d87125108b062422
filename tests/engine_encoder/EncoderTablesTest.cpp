// The encoder's pure tables: status names and texts, option tables, buffer formats, colour description
// guesses and the buffer geometry, each compared whole.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ChromaLayout.h"
#include "EncoderTestKit.h"
#include "QarnNvencColorDescription.h"
#include "QarnNvencStatus.h"
#include "QarnNvidiaEncoderParams.h"
#include "VelkNvEncoder.h"

using namespace nvcsdk_12_1;

namespace {

// Codes 0 to 26 each have their own name and text. 27, -1 and 100000 all fall to the same unknown
// entry for both functions.
TEST(QarnNvencStatusTest, EveryCodeHasItsNameAndTextAndOthersAreUnknown) {
    const struct {
        int code;
        const char* name;
        const char* text;
    } cases[] = {
        {0, "NV_ENC_SUCCESS", "API call with no errors"},
        {1, "NV_ENC_ERR_NO_ENCODE_DEVICE", "No encode capable devices were detected"},
        {2, "NV_ENC_ERR_UNSUPPORTED_DEVICE", "Device pass by the client is not supported"},
        {3, "NV_ENC_ERR_INVALID_ENCODERDEVICE", "Encoder device supplied by the client is not valid"},
        {4, "NV_ENC_ERR_INVALID_DEVICE", "Device passed to the API call is invalid"},
        {5, "NV_ENC_ERR_DEVICE_NOT_EXIST",
         "Device passed to the API call is no longer available and needs to be reinitialized"},
        {6, "NV_ENC_ERR_INVALID_PTR", "One or more of the pointers passed to the API call is invalid"},
        {7, "NV_ENC_ERR_INVALID_EVENT", "Completion event passed in ::NvEncEncodePicture() call is invalid"},
        {8, "NV_ENC_ERR_INVALID_PARAM", "One or more of the parameter passed to the API call is invalid"},
        {9, "NV_ENC_ERR_INVALID_CALL", "API call was made in wrong sequence/order"},
        {10, "NV_ENC_ERR_OUT_OF_MEMORY",
         "API call failed because it was unable to allocate enough memory to perform the requested "
         "operation"},
        {11, "NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
         "Encoder has not been initialized with ::NvEncInitializeEncoder() or that initialization has "
         "failed"},
        {12, "NV_ENC_ERR_UNSUPPORTED_PARAM", "Unsupported parameter was passed by the client"},
        {13, "NV_ENC_ERR_LOCK_BUSY", "::NvEncLockBitstream() failed to lock the output buffer"},
        {14, "NV_ENC_ERR_NOT_ENOUGH_BUFFER",
         "Size of the user buffer passed by the client is insufficient for the requested operation"},
        {15, "NV_ENC_ERR_INVALID_VERSION", "Invalid struct version was used by the client"},
        {16, "NV_ENC_ERR_MAP_FAILED",
         "::NvEncMapInputResource() API failed to map the client provided input resource"},
        {17, "NV_ENC_ERR_NEED_MORE_INPUT",
         "Encode driver requires more input buffers to produce an output bitstream"},
        {18, "NV_ENC_ERR_ENCODER_BUSY", "HW encoder is busy encoding and is unable to encode the input"},
        {19, "NV_ENC_ERR_EVENT_NOT_REGISTERD",
         "Completion event passed in ::NvEncEncodePicture() API has not been registered with encoder driver "
         "using ::NvEncRegisterAsyncEvent()"},
        {20, "NV_ENC_ERR_GENERIC", "Unknown internal error has occurred"},
        {21, "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
         "Client is attempting to use a feature that is not available for the license type for the current "
         "system"},
        {22, "NV_ENC_ERR_UNIMPLEMENTED",
         "Client is attempting to use a feature that is not implemented for the current version"},
        {23, "NV_ENC_ERR_RESOURCE_REGISTER_FAILED",
         "::NvEncRegisterResource API failed to register the resource"},
        {24, "NV_ENC_ERR_RESOURCE_NOT_REGISTERED",
         "Client is attempting to unregister a resource that has not been successfully registered"},
        {25, "NV_ENC_ERR_RESOURCE_NOT_MAPPED",
         "Client is attempting to unmap a resource that has not been successfully mapped"},
        {26, "NV_ENC_ERR_NEED_MORE_OUTPUT",
         "Encode driver requires more output buffers to write an output bitstream"},
        {27, "QARN_NV_ENC_UNKNOWN_CODE", "Status of unknown error code"},
        {-1, "QARN_NV_ENC_UNKNOWN_CODE", "Status of unknown error code"},
        {100000, "QARN_NV_ENC_UNKNOWN_CODE", "Status of unknown error code"},
    };
    for (const auto& c : cases) {
        // STREQ compares string contents, so the tables may return any pointer to the right text.
        EXPECT_STREQ(qarnGetNVENVCStatusName(c.code), c.name) << c.code;
        EXPECT_STREQ(qarnGetNVENVCStatusString(c.code), c.text) << c.code;
    }
}

// Reports the case label on a mismatch, because GUIDs are compared through qarnIsSameGuid rather
// than printed.
void expectGuid(const GUID& actual, const GUID& expected, const std::string& what) {
    EXPECT_TRUE(qarnIsSameGuid(actual, expected)) << what;
}

TEST(QarnNvidiaEncoderParamsTest, CodecGuidsAndTheUnknownCodec) {
    expectGuid(qarnVideoCodecToNVGUID(QarnVideoCodec_H264), NV_ENC_CODEC_H264_GUID, "h264");
    expectGuid(qarnVideoCodecToNVGUID(QarnVideoCodec_HEVC), NV_ENC_CODEC_HEVC_GUID, "hevc");
    expectGuid(qarnVideoCodecToNVGUID(QarnVideoCodec_AV1), NV_ENC_CODEC_AV1_GUID, "av1");
    // MPEG2, Other, VP9 and values cast outside the enum must all throw runtime_error with one
    // message.
    for (QarnVideoCodec codec : {QarnVideoCodec_MPEG2, QarnVideoCodec_Other, QarnVideoCodec_VP9,
                                 static_cast<QarnVideoCodec>(11), static_cast<QarnVideoCodec>(-1)}) {
        try {
            qarnVideoCodecToNVGUID(codec);
            ADD_FAILURE() << "no exception for " << codec;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(
                e.what(),
                "Cannot get encode Codec GUID supported by the NvEncodeAPI interface from QarnVideoCodec "
                "type");
        }
    }
}

// tuning and multiPass are in/out arguments. A preset overwrites them only where it implies a
// value; otherwise the caller's values come back unchanged.
TEST(QarnNvidiaEncoderParamsTest, PresetsWithTheirTuningAndMultiPassOverrides) {
    const NV_ENC_TUNING_INFO keep = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;  // the caller's, to see it kept
    // A second marker, for the multi-pass value, that no preset in the table leaves at the same
    // value when it changes it.
    const int keepPass = NV_ENC_TWO_PASS_QUARTER_RESOLUTION;
    // Legacy names map onto P1 to P7 ("hq" and "llhq" to P7, "hp" to P1, "bd" to P5). The ll and
    // lossless families also set tuning, and slow, medium and fast set multi-pass. Anything
    // unmatched, such as empty, upper-case "P7" or "default", gives P4 with nothing changed.
    const struct {
        const char* preset;
        GUID guid;
        NV_ENC_TUNING_INFO tuning;
        int multiPass;
    } cases[] = {
        {"p1", NV_ENC_PRESET_P1_GUID, keep, keepPass},
        {"p2", NV_ENC_PRESET_P2_GUID, keep, keepPass},
        {"p3", NV_ENC_PRESET_P3_GUID, keep, keepPass},
        {"p4", NV_ENC_PRESET_P4_GUID, keep, keepPass},
        {"p5", NV_ENC_PRESET_P5_GUID, keep, keepPass},
        {"p6", NV_ENC_PRESET_P6_GUID, keep, keepPass},
        {"p7", NV_ENC_PRESET_P7_GUID, keep, keepPass},
        {"hq", NV_ENC_PRESET_P7_GUID, keep, keepPass},
        {"hp", NV_ENC_PRESET_P1_GUID, keep, keepPass},
        {"bd", NV_ENC_PRESET_P5_GUID, keep, keepPass},
        {"ll", NV_ENC_PRESET_P4_GUID, NV_ENC_TUNING_INFO_LOW_LATENCY, keepPass},
        {"llhq", NV_ENC_PRESET_P7_GUID, NV_ENC_TUNING_INFO_LOW_LATENCY, keepPass},
        {"llhp", NV_ENC_PRESET_P1_GUID, NV_ENC_TUNING_INFO_LOW_LATENCY, keepPass},
        {"lossless", NV_ENC_PRESET_P4_GUID, NV_ENC_TUNING_INFO_LOSSLESS, keepPass},
        {"losslesshp", NV_ENC_PRESET_P1_GUID, NV_ENC_TUNING_INFO_LOSSLESS, keepPass},
        {"slow", NV_ENC_PRESET_P7_GUID, keep, NV_ENC_TWO_PASS_FULL_RESOLUTION},
        {"medium", NV_ENC_PRESET_P4_GUID, keep, NV_ENC_MULTI_PASS_DISABLED},
        {"fast", NV_ENC_PRESET_P1_GUID, keep, NV_ENC_MULTI_PASS_DISABLED},
        {"", NV_ENC_PRESET_P4_GUID, keep, keepPass},
        {"P7", NV_ENC_PRESET_P4_GUID, keep, keepPass},
        {"default", NV_ENC_PRESET_P4_GUID, keep, keepPass},
    };
    for (const auto& c : cases) {
        // Both outputs are reset to the markers before each call, so a changed value can only come
        // from that preset.
        NV_ENC_TUNING_INFO tuning = keep;
        int multiPass = keepPass;
        expectGuid(qarnPresetStringToNVGUID(c.preset, tuning, multiPass), c.guid, c.preset);
        EXPECT_EQ(tuning, c.tuning) << c.preset;
        EXPECT_EQ(multiPass, c.multiPass) << c.preset;
    }
}

// Each string is fed to all five option tables, which match only exact lower-case text. Unmatched
// strings give 0 for pixel format and tuning, and -1 for rate control, multi-pass and B-frame
// reference mode.
TEST(QarnNvidiaEncoderParamsTest, OptionTablesMatchExactlyAndOtherwiseKeepThePreset) {
    const struct {
        const char* text;
        // "disabled" is the one text found in two tables, multi-pass and B-frame reference;
        // "constqp" is in none.
        int pixelFormat, tuning, rateControl, multiPass, bRefMode;
    } cases[] = {
        {"nv12", NV_ENC_BUFFER_FORMAT_NV12, 0, -1, -1, -1},
        {"p010", NV_ENC_BUFFER_FORMAT_YUV420_10BIT, 0, -1, -1, -1},
        {"yuv444p", NV_ENC_BUFFER_FORMAT_YUV444, 0, -1, -1, -1},
        {"yuv444p10", NV_ENC_BUFFER_FORMAT_YUV444_10BIT, 0, -1, -1, -1},
        {"hq", 0, NV_ENC_TUNING_INFO_HIGH_QUALITY, -1, -1, -1},
        {"ll", 0, NV_ENC_TUNING_INFO_LOW_LATENCY, -1, -1, -1},
        {"ull", 0, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, -1, -1, -1},
        {"lossless", 0, NV_ENC_TUNING_INFO_LOSSLESS, -1, -1, -1},
        {"cbr", 0, 0, NV_ENC_PARAMS_RC_CBR, -1, -1},
        {"vbr", 0, 0, NV_ENC_PARAMS_RC_VBR, -1, -1},
        {"disabled", 0, 0, -1, NV_ENC_MULTI_PASS_DISABLED, NV_ENC_BFRAME_REF_MODE_DISABLED},
        {"qres", 0, 0, -1, NV_ENC_TWO_PASS_QUARTER_RESOLUTION, -1},
        {"fullres", 0, 0, -1, NV_ENC_TWO_PASS_FULL_RESOLUTION, -1},
        {"each", 0, 0, -1, -1, NV_ENC_BFRAME_REF_MODE_EACH},
        {"middle", 0, 0, -1, -1, NV_ENC_BFRAME_REF_MODE_MIDDLE},
        {"", 0, 0, -1, -1, -1},
        {"NV12", 0, 0, -1, -1, -1},
        {"CBR", 0, 0, -1, -1, -1},
        {"constqp", 0, 0, -1, -1, -1},
        {"Each", 0, 0, -1, -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qarnGetNVENC_PixelFormat(c.text), c.pixelFormat) << c.text;
        EXPECT_EQ(qarnGetNVENC_TuningInfo(c.text), c.tuning) << c.text;
        EXPECT_EQ(qarnGetNVENC_RateControl(c.text), c.rateControl) << c.text;
        EXPECT_EQ(qarnGetNVENC_MultiPass(c.text), c.multiPass) << c.text;
        EXPECT_EQ(qarnBframeRefMode(c.text), c.bRefMode) << c.text;
    }
}

// Profile names match exactly, with "auto" in both tables. "main10" is HEVC only and "high" is
// H.264 only, and every miss throws runtime_error with its codec's message.
TEST(QarnNvidiaEncoderParamsTest, ProfileTablesAndTheirExceptions) {
    const struct {
        const char* name;
        GUID guid;
    } h264[] =
        {
            {"auto", NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID},
            {"baseline", NV_ENC_H264_PROFILE_BASELINE_GUID},
            {"main", NV_ENC_H264_PROFILE_MAIN_GUID},
            {"high", NV_ENC_H264_PROFILE_HIGH_GUID},
            {"high444", NV_ENC_H264_PROFILE_HIGH_444_GUID},
            {"stereo", NV_ENC_H264_PROFILE_STEREO_GUID},
            {"progressive_high", NV_ENC_H264_PROFILE_PROGRESSIVE_HIGH_GUID},
            {"constrained_high", NV_ENC_H264_PROFILE_CONSTRAINED_HIGH_GUID},
        },
      hevc[] = {
          {"auto", NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID},
          {"main", NV_ENC_HEVC_PROFILE_MAIN_GUID},
          {"main10", NV_ENC_HEVC_PROFILE_MAIN10_GUID},
          {"frext", NV_ENC_HEVC_PROFILE_FREXT_GUID},
      };
    for (const auto& c : h264) {
        expectGuid(qarnH264ProfileToNVGUID(c.name), c.guid, c.name);
    }
    for (const auto& c : hevc) {
        expectGuid(qarnHEVCProfileToNVGUID(c.name), c.guid, c.name);
    }
    for (const char* bad : {"", "High", "main10", "high10"}) {
        try {
            qarnH264ProfileToNVGUID(bad);
            ADD_FAILURE() << "no exception for h.264 " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(
                e.what(),
                "Cannot get h.264 profile GUID supported by the NvEncodeAPI interface from profile string");
        }
    }
    for (const char* bad : {"", "Main", "high", "rext"}) {
        try {
            qarnHEVCProfileToNVGUID(bad);
            ADD_FAILURE() << "no exception for hevc " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(
                e.what(),
                "Cannot get hevc profile GUID supported by the NvEncodeAPI interface from profile string");
        }
    }
}

TEST(QarnNvidiaEncoderParamsTest, BufferFormatsTheirIndexAndTheConversionMatrix) {
    // The table is indexed directly by decoder surface format. Both 16-bit surfaces map to the
    // 10-bit NVENC buffers.
    EXPECT_EQ(nvencBufferFormatsFromCUVIDDEC[cudaVideoSurfaceFormat_NV12], NV_ENC_BUFFER_FORMAT_NV12);
    EXPECT_EQ(nvencBufferFormatsFromCUVIDDEC[cudaVideoSurfaceFormat_P016], NV_ENC_BUFFER_FORMAT_YUV420_10BIT);
    EXPECT_EQ(nvencBufferFormatsFromCUVIDDEC[cudaVideoSurfaceFormat_YUV444], NV_ENC_BUFFER_FORMAT_YUV444);
    EXPECT_EQ(nvencBufferFormatsFromCUVIDDEC[cudaVideoSurfaceFormat_YUV444_16Bit],
              NV_ENC_BUFFER_FORMAT_YUV444_10BIT);

    // Indices 0 to 3 follow the same order as the columns of cudaPixelFormatFnMatrix below.
    EXPECT_EQ(qarnGetIndexBufferFormatNVENC(NV_ENC_BUFFER_FORMAT_NV12), 0);
    EXPECT_EQ(qarnGetIndexBufferFormatNVENC(NV_ENC_BUFFER_FORMAT_YUV420_10BIT), 1);
    EXPECT_EQ(qarnGetIndexBufferFormatNVENC(NV_ENC_BUFFER_FORMAT_YUV444), 2);
    EXPECT_EQ(qarnGetIndexBufferFormatNVENC(NV_ENC_BUFFER_FORMAT_YUV444_10BIT), 3);
    // Every other format throws logic_error, with the message the setup also reports for an
    // unusable pixel_format.
    for (NV_ENC_BUFFER_FORMAT format : {NV_ENC_BUFFER_FORMAT_UNDEFINED, NV_ENC_BUFFER_FORMAT_YV12,
                                        NV_ENC_BUFFER_FORMAT_IYUV, NV_ENC_BUFFER_FORMAT_ARGB}) {
        try {
            qarnGetIndexBufferFormatNVENC(format);
            ADD_FAILURE() << "no exception for " << format;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "nvidia sdk 12.1 : Cannot get index for pixel format");
        }
    }

    // Rows: decoder NV12, P016, YUV444, YUV444_16Bit; columns: encoder NV12, 10-bit 4:2:0, 4:4:4, 10-bit
    // 4:4:4.
    const QarnPixelFormatConvertFn toNV12 = YUV444PtoNV12;
    const QarnPixelFormatConvertFn to444 = NV12toYUV444P;
    // A converter appears only where the chroma layout changes between 4:2:0 and 4:4:4. A change
    // in bit depth alone gives nullptr.
    const QarnPixelFormatConvertFn expected[4][4] = {
        {nullptr, nullptr, to444, to444},
        {nullptr, nullptr, to444, to444},
        {toNV12, toNV12, nullptr, nullptr},
        {toNV12, toNV12, nullptr, nullptr},
    };
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            EXPECT_EQ(cudaPixelFormatFnMatrix[row][column], expected[row][column]) << row << "," << column;
        }
    }
}

// Rate and size are matched as exact pairs. 60000/2002 equals 30000/1001 in value but matches
// nothing, so fractions are not reduced before matching. NTSC rates with PAL sizes, or the
// reverse, and any unlisted rate or size give unspecified.
TEST(QarnNvencColorDescriptionTest, VideoFormatFromExactRateAndSizePairs) {
    const struct {
        uint32_t num, den, width, height;
        NV_ENC_VUI_VIDEO_FORMAT format;
    } cases[] = {
        {30, 1, 720, 480, NV_ENC_VUI_VIDEO_FORMAT_NTSC},
        {30000, 1001, 352, 240, NV_ENC_VUI_VIDEO_FORMAT_NTSC},
        {25000, 1001, 720, 480, NV_ENC_VUI_VIDEO_FORMAT_NTSC},
        {60, 1, 480, 480, NV_ENC_VUI_VIDEO_FORMAT_NTSC},
        {60000, 1001, 352, 480, NV_ENC_VUI_VIDEO_FORMAT_NTSC},
        {60000, 2002, 720, 480, NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED},  // the same rate, another pair
        {25, 1, 720, 576, NV_ENC_VUI_VIDEO_FORMAT_PAL},
        {50, 1, 352, 288, NV_ENC_VUI_VIDEO_FORMAT_PAL},
        {25, 1, 352, 576, NV_ENC_VUI_VIDEO_FORMAT_PAL},
        {50, 1, 480, 576, NV_ENC_VUI_VIDEO_FORMAT_PAL},
        {25, 1, 720, 480, NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED},
        {30, 1, 720, 576, NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED},
        {50, 2, 720, 576, NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED},
        {25, 1, 1920, 1080, NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED},
        {24, 1, 720, 480, NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED},
    };
    for (const auto& c : cases) {
        // Each braced pair becomes the rate and size arguments, numerator/denominator and
        // width/height in that order.
        EXPECT_EQ(qarnGetVideoFormatNVENC({c.num, c.den}, {c.width, c.height}), c.format)
            << c.num << "/" << c.den << " " << c.width << "x" << c.height;
    }
}

// Size comes first: 1280 wide or more than 576 high gives BT709 whatever the format, as 1280x720
// PAL and 720x577 NTSC show. Smaller pictures take SMPTE170M for NTSC and BT470BG for PAL;
// unspecified and SECAM stay unspecified.
TEST(QarnNvencColorDescriptionTest, MatrixAndPrimariesBySizeAndFormat) {
    const struct {
        uint32_t width, height;
        NV_ENC_VUI_VIDEO_FORMAT format;
        NV_ENC_VUI_MATRIX_COEFFS matrix;
    } matrices[] = {
        {1280, 720, NV_ENC_VUI_VIDEO_FORMAT_PAL, NV_ENC_VUI_MATRIX_COEFFS_BT709},
        {720, 577, NV_ENC_VUI_VIDEO_FORMAT_NTSC, NV_ENC_VUI_MATRIX_COEFFS_BT709},
        {1279, 576, NV_ENC_VUI_VIDEO_FORMAT_NTSC, NV_ENC_VUI_MATRIX_COEFFS_SMPTE170M},
        {720, 576, NV_ENC_VUI_VIDEO_FORMAT_PAL, NV_ENC_VUI_MATRIX_COEFFS_BT470BG},
        {720, 576, NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED, NV_ENC_VUI_MATRIX_COEFFS_UNSPECIFIED},
        {720, 576, NV_ENC_VUI_VIDEO_FORMAT_SECAM, NV_ENC_VUI_MATRIX_COEFFS_UNSPECIFIED},
    };
    for (const auto& c : matrices) {
        EXPECT_EQ(qarnGetMatrixCoeffcNVENC(c.width, c.height, c.format), c.matrix)
            << c.width << "x" << c.height;
    }
    // A BT709 or either BT2020 matrix decides the primaries outright; otherwise the size does.
    // 1280x480 and 720x1080 give BT709, heights 240, 480 and 488 give SMPTE170M even with a
    // BT470BG matrix, 288 and 576 give BT470BG, and 640x360 stays unspecified.
    const struct {
        NV_ENC_VUI_MATRIX_COEFFS matrix;
        uint32_t width, height;
        NV_ENC_VUI_COLOR_PRIMARIES primaries;
    } primaries[] = {
        {NV_ENC_VUI_MATRIX_COEFFS_BT709, 720, 576, NV_ENC_VUI_COLOR_PRIMARIES_BT709},
        {NV_ENC_VUI_MATRIX_COEFFS_BT2020_NCL, 720, 576, NV_ENC_VUI_COLOR_PRIMARIES_BT2020},
        {NV_ENC_VUI_MATRIX_COEFFS_BT2020_CL, 3840, 2160, NV_ENC_VUI_COLOR_PRIMARIES_BT2020},
        {NV_ENC_VUI_MATRIX_COEFFS_SMPTE170M, 1280, 480, NV_ENC_VUI_COLOR_PRIMARIES_BT709},
        {NV_ENC_VUI_MATRIX_COEFFS_BT470BG, 720, 1080, NV_ENC_VUI_COLOR_PRIMARIES_BT709},
        {NV_ENC_VUI_MATRIX_COEFFS_UNSPECIFIED, 352, 240, NV_ENC_VUI_COLOR_PRIMARIES_SMPTE170M},
        {NV_ENC_VUI_MATRIX_COEFFS_UNSPECIFIED, 720, 480, NV_ENC_VUI_COLOR_PRIMARIES_SMPTE170M},
        {NV_ENC_VUI_MATRIX_COEFFS_BT470BG, 720, 488, NV_ENC_VUI_COLOR_PRIMARIES_SMPTE170M},
        {NV_ENC_VUI_MATRIX_COEFFS_SMPTE170M, 352, 288, NV_ENC_VUI_COLOR_PRIMARIES_BT470BG},
        {NV_ENC_VUI_MATRIX_COEFFS_UNSPECIFIED, 720, 576, NV_ENC_VUI_COLOR_PRIMARIES_BT470BG},
        {NV_ENC_VUI_MATRIX_COEFFS_UNSPECIFIED, 640, 360, NV_ENC_VUI_COLOR_PRIMARIES_UNSPECIFIED},
    };
    for (const auto& c : primaries) {
        EXPECT_EQ(qarnGetColorPrimariesNVENC(c.matrix, c.width, c.height), c.primaries)
            << c.matrix << " " << c.width << "x" << c.height;
    }
}

TEST(VelkNvEncoderGeometryTest, EveryFormatOfTheTable) {
    // Odd width and height exercise the rounding. NV12 chroma height is (17+1)/2 = 9, with one
    // interleaved plane at 64*17 = 1088. YV12 and IYUV halve the pitch to 32 and the width to 17,
    // putting the second plane at 1088 + 32*9 = 1376.
    const uint32_t w = 33, h = 17, p = 64;
    const struct {
        NV_ENC_BUFFER_FORMAT format;
        uint32_t widthInBytes, planes, chromaPitch, chromaHeight, chromaWidthInBytes;
        // Full-chroma 4:4:4 formats keep two planes at 1088 and 2176. The 10-bit formats double
        // the bytes per row. Packed formats take 4 bytes per pixel and have no chroma planes.
        std::vector<uint32_t> offsets;
    } cases[] = {
        {NV_ENC_BUFFER_FORMAT_NV12, w, 1, p, 9, w, {p * h}},
        {NV_ENC_BUFFER_FORMAT_YV12, w, 2, 32, 9, 17, {p * h, p * h + 32 * 9}},
        {NV_ENC_BUFFER_FORMAT_IYUV, w, 2, 32, 9, 17, {p * h, p * h + 32 * 9}},
        {NV_ENC_BUFFER_FORMAT_YUV444, w, 2, p, h, w, {p * h, 2 * p * h}},
        {NV_ENC_BUFFER_FORMAT_YUV420_10BIT, 2 * w, 1, p, 9, 2 * w, {p * h}},
        {NV_ENC_BUFFER_FORMAT_YUV444_10BIT, 2 * w, 2, p, h, 2 * w, {p * h, 2 * p * h}},
        {NV_ENC_BUFFER_FORMAT_ARGB, 4 * w, 0, 0, 0, 0, {}},
        {NV_ENC_BUFFER_FORMAT_ARGB10, 4 * w, 0, 0, 0, 0, {}},
        {NV_ENC_BUFFER_FORMAT_AYUV, 4 * w, 0, 0, 0, 0, {}},
        {NV_ENC_BUFFER_FORMAT_ABGR, 4 * w, 0, 0, 0, 0, {}},
        {NV_ENC_BUFFER_FORMAT_ABGR10, 4 * w, 0, 0, 0, 0, {}},
    };
    const std::string id = "p";
    for (const auto& c : cases) {
        EXPECT_EQ(VelkNvEncoder::GetWidthInBytes(id, c.format, w), c.widthInBytes) << c.format;
        EXPECT_EQ(VelkNvEncoder::GetNumChromaPlanes(id, c.format), c.planes) << c.format;
        EXPECT_EQ(VelkNvEncoder::GetChromaPitch(id, c.format, p), c.chromaPitch) << c.format;
        EXPECT_EQ(VelkNvEncoder::GetChromaHeight(id, c.format, h), c.chromaHeight) << c.format;
        EXPECT_EQ(VelkNvEncoder::GetChromaWidthInBytes(id, c.format, w), c.chromaWidthInBytes) << c.format;
        // Seeded with 12345, so the expectation proves the offsets replace the vector's contents
        // rather than being appended; for packed formats it must come back empty.
        std::vector<uint32_t> offsets{12345};
        VelkNvEncoder::GetChromaSubPlaneOffsets(id, c.format, p, h, offsets);
        EXPECT_EQ(offsets, c.offsets) << c.format;
    }
}

// Each geometry getter given an unknown format must end a child with status 19 and one fatal line
// tagged with its id "p9/sd". GetNumChromaPlanes is given U8 instead of UNDEFINED.
TEST(VelkNvEncoderGeometryTest, AnUnknownFormatEndsTheProcess) {
    const std::function<void()> calls[] = {
        [] { VelkNvEncoder::GetWidthInBytes("p9/sd", NV_ENC_BUFFER_FORMAT_UNDEFINED, 16); },
        [] { VelkNvEncoder::GetNumChromaPlanes("p9/sd", NV_ENC_BUFFER_FORMAT_U8); },
        [] { VelkNvEncoder::GetChromaPitch("p9/sd", NV_ENC_BUFFER_FORMAT_UNDEFINED, 16); },
        [] { VelkNvEncoder::GetChromaHeight("p9/sd", NV_ENC_BUFFER_FORMAT_UNDEFINED, 16); },
        [] { VelkNvEncoder::GetChromaWidthInBytes("p9/sd", NV_ENC_BUFFER_FORMAT_UNDEFINED, 16); },
        [] {
            std::vector<uint32_t> offsets;
            VelkNvEncoder::GetChromaSubPlaneOffsets("p9/sd", NV_ENC_BUFFER_FORMAT_UNDEFINED, 16, 16, offsets);
        },
    };
    for (const auto& call : calls) {
        const ChildResult result = runInChild({}, call);
        EXPECT_EQ(result.status, 19);
        EXPECT_EQ(result.error,
                  fatalLine("VelkNvEncoderGeometry.cpp", "p9/sd",
                            "NVENC exit message : Invalid Buffer format, code NV_ENC_ERR_INVALID_PARAM, "
                            "One or more of the parameter passed to the API call is invalid"));
        // The fatal line goes to the error output only; nothing is expected in the log.
        EXPECT_EQ(result.log, "");
    }
}

}  // namespace
