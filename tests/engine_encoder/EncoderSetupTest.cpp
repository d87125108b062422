// setupQarnNvidiaEncoder against the soft NVENC: what each output description becomes in the initialized
// encoder, the mapping exceptions (with nothing left behind), and each capability refusal in a child.
#include <QarnSoftNv.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "EncoderTestKit.h"
#include "QarnNvidiaEncoderParams.h"
#include "QarnNvidiaEncoderSetup.h"

using namespace nvcsdk_12_1;

namespace {

// Wraps the surface-format overload of setupQarnNvidiaEncoder under the fixed id "p1" and casts
// its result to VelkNvEncoderCuda, so that each check can call the CUDA encoder's getters and read
// the initialize params and config it keeps.
std::shared_ptr<VelkNvEncoderCuda> setup(CUcontext context, const VelkProcessorOutput& output,
                                         cudaVideoSurfaceFormat decoderFormat, const CUVIDEOFORMAT& format) {
    return std::static_pointer_cast<VelkNvEncoderCuda>(
        setupQarnNvidiaEncoder("p1", decoderFormat, format, output, context));
}

// The decoder side as the pipeline hands it over.
class FakeDecoder {
public:
    // Always NV12, so an encoder built from this decoder keeps a 4:2:0 layout unless the output
    // asks for another pixel format.
    cudaVideoSurfaceFormat GetOutputFormat() const { return cudaVideoSurfaceFormat_NV12; }
    const CUVIDEOFORMAT& GetVideoFormatInfo() const { return format; }
    // 640x360 at 25/1. TheDecoderFormThenEncodes zeroes the output's size and rate, then expects
    // exactly these values back in the encoder.
    CUVIDEOFORMAT format = makeFormat(640, 360, 25, 1);
};

// The fixture only supplies a soft CUDA context per test; its get() is what every setup call
// receives.
class EncoderSetupTest : public ::testing::Test {
protected:
    // Built and torn down with each test, so no encoder from one test shares a context with the
    // next.
    SoftContext context;
};

// Table-driven. Each case edits a default output description and decoder video format, builds an
// encoder from them, and inspects the encoder together with the initialize params and config it
// was set up with.
TEST_F(EncoderSetupTest, OutputDescriptionsBecomeEncoderSettings) {
    // Change edits the output description and the decoder's video format before setup; most cases
    // touch only the output.
    typedef std::function<void(VelkProcessorOutput&, CUVIDEOFORMAT&)> Change;
    // Check receives the built encoder with its NV_ENC_INITIALIZE_PARAMS and NV_ENC_CONFIG, so a
    // case can test either the encoder's getters or the raw NVENC fields.
    typedef std::function<void(const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS&,
                               const NV_ENC_CONFIG&)>
        Check;
    // decoderFormat is the decoder surface format handed to the setup. It decides the input buffer
    // format whenever no pixel_format is asked.
    const struct {
        const char* name;
        cudaVideoSurfaceFormat decoderFormat;
        Change change;
        Check check;
    } cases[] = {
        {"the display size, the width evened", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT& f) {
             // Width 0 makes the setup take the decoded stream's 1281x721. The odd width is
             // rounded up to 1282, the odd height 721 is kept, and maxEncodeWidth follows the
             // rounded width.
             o.stream.video.width = 0;
             o.stream.options["pixel_format"] = "nv12";
             f = makeFormat(1281, 721, 25, 1);
         },
         [](const VelkNvEncoderCuda& e, const NV_ENC_INITIALIZE_PARAMS& p, const NV_ENC_CONFIG&) {
             EXPECT_EQ(e.GetEncodeWidth(), 1282u);
             EXPECT_EQ(e.GetEncodeHeight(), 721u);
             EXPECT_EQ(p.maxEncodeWidth, 1282u);
             EXPECT_EQ(e.GetPixelFormat(), NV_ENC_BUFFER_FORMAT_NV12);
         }},
        {"4:4:4 from 4:2:0 evens both sides and forces High 4:4:4", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // 321x241 requested as 4:4:4 from an NV12 decoder comes out 320x240, rounded down on
             // both sides. The baseline profile asked gives way to High 4:4:4 with chroma format
             // 3.
             o.stream.video.width = 321;
             o.stream.video.height = 241;
             o.stream.options["pixel_format"] = "yuv444p";
             o.stream.options["profile"] = "baseline";
         },
         [](const VelkNvEncoderCuda& e, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             EXPECT_EQ(e.GetEncodeWidth(), 320u);
             EXPECT_EQ(e.GetEncodeHeight(), 240u);
             EXPECT_EQ(e.GetPixelFormat(), NV_ENC_BUFFER_FORMAT_YUV444);
             EXPECT_TRUE(qarnIsSameGuid(c.profileGUID, NV_ENC_H264_PROFILE_HIGH_444_GUID));
             EXPECT_EQ(c.encodeCodecConfig.h264Config.chromaFormatIDC, 3u);
         }},
        {"the decoder's format when none is asked", cudaVideoSurfaceFormat_YUV444,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // pixel_format is left as makeOutput set it, so the YUV444 decoder format passes
             // through. With no layout change, 321x241 is encoded unchanged.
             o.stream.video.width = 321;
             o.stream.video.height = 241;
         },
         [](const VelkNvEncoderCuda& e, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG&) {
             EXPECT_EQ(e.GetPixelFormat(), NV_ENC_BUFFER_FORMAT_YUV444);
             EXPECT_EQ(e.GetEncodeWidth(), 321u);  // no layout change, no rounding
             EXPECT_EQ(e.GetEncodeHeight(), 241u);
         }},
        {"the preset's tuning wins over tuning_info", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // The "ll" preset maps to P4 and sets low-latency tuning. That tuning overrides the
             // "hq" given as tuning_info.
             o.stream.options["preset"] = "ll";
             o.stream.options["tuning_info"] = "hq";
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS& p, const NV_ENC_CONFIG&) {
             EXPECT_TRUE(qarnIsSameGuid(p.presetGUID, NV_ENC_PRESET_P4_GUID));
             EXPECT_EQ(p.tuningInfo, NV_ENC_TUNING_INFO_LOW_LATENCY);
         }},
        {"no tuning means high quality; multi-pass and rate control from the options",
         cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // With no tuning option set, tuning is high quality. The average is bitRate 2000000
             // and the maximum is maxBitRate 3000000, and the VBV size is twice the average,
             // 4000000.
             o.stream.options["multi_pass"] = "qres";
             o.stream.options["rate_control"] = "cbr";
             o.stream.bitRate = 2000000;
             o.stream.maxBitRate = 3000000;
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS& p, const NV_ENC_CONFIG& c) {
             EXPECT_EQ(p.tuningInfo, NV_ENC_TUNING_INFO_HIGH_QUALITY);
             EXPECT_EQ(c.rcParams.multiPass, NV_ENC_TWO_PASS_QUARTER_RESOLUTION);
             EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
             EXPECT_EQ(c.rcParams.averageBitRate, 2000000u);
             EXPECT_EQ(c.rcParams.maxBitRate, 3000000u);
             EXPECT_EQ(c.rcParams.vbvBufferSize, 4000000u);
         }},
        {"the average override", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // averageBitRate 1500000 replaces bitRate as the average, so bitRate 2000000 becomes
             // the maximum. The VBV is twice the average, 3000000, and "slow" selects P7 with
             // full-resolution two-pass.
             o.stream.bitRate = 2000000;
             o.stream.averageBitRate = 1500000;
             o.stream.options["preset"] = "slow";
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS& p, const NV_ENC_CONFIG& c) {
             EXPECT_EQ(c.rcParams.averageBitRate, 1500000u);
             EXPECT_EQ(c.rcParams.maxBitRate, 2000000u);
             EXPECT_EQ(c.rcParams.vbvBufferSize, 3000000u);
             EXPECT_TRUE(qarnIsSameGuid(p.presetGUID, NV_ENC_PRESET_P7_GUID));
             EXPECT_EQ(c.rcParams.multiPass, NV_ENC_TWO_PASS_FULL_RESOLUTION);
         }},
        {"lossless", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // The lossless preset forces lossless tuning and constant QP 0 for P, B and intra
             // pictures, even though vbr was asked. It also sets the H.264 transform bypass flag.
             o.stream.options["preset"] = "lossless";
             o.stream.options["rate_control"] = "vbr";
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS& p, const NV_ENC_CONFIG& c) {
             EXPECT_EQ(p.tuningInfo, NV_ENC_TUNING_INFO_LOSSLESS);
             EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CONSTQP);
             EXPECT_EQ(c.rcParams.constQP.qpInterP, 0u);
             EXPECT_EQ(c.rcParams.constQP.qpInterB, 0u);
             EXPECT_EQ(c.rcParams.constQP.qpIntra, 0u);
             EXPECT_EQ(c.encodeCodecConfig.h264Config.qpPrimeYZeroTransformBypassFlag, 1u);
         }},
        {"GOP 0: every picture intra, no B-frames", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.video.gopLength = 0; },
         [](const VelkNvEncoderCuda& e, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             // A GOP of 0 becomes gopLength and IDR period 1 with frameIntervalP 0, so there are
             // no B-frames, and only three encoder buffers.
             EXPECT_EQ(c.gopLength, 1u);
             EXPECT_EQ(c.encodeCodecConfig.h264Config.idrPeriod, 1u);
             EXPECT_EQ(c.frameIntervalP, 0);
             EXPECT_EQ(e.GetEncoderBufferCount(), 3);
         }},
        {"GOP -1 keeps one second, rounded up", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.video.frameRate = QarnRational(30000, 1001); },
         [](const VelkNvEncoderCuda& e, const NV_ENC_INITIALIZE_PARAMS& p, const NV_ENC_CONFIG& c) {
             // makeOutput's GOP value is taken as one second: 30000/1001 is about 29.97, rounded
             // up to 30 pictures. The rate itself reaches NVENC unreduced as 30000/1001.
             EXPECT_EQ(c.gopLength, 30u);
             EXPECT_EQ(c.encodeCodecConfig.h264Config.idrPeriod, 30u);
             EXPECT_EQ(p.frameRateNum, 30000u);
             EXPECT_EQ(p.frameRateDen, 1001u);
             EXPECT_DOUBLE_EQ(e.QarnGetFramerate(), 30000.0 / 1001.0);
         }},
        {"the decoder's frame rate when the output has none", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT& f) {
             // A zero denominator marks the output's rate as absent, so the decoder's 50/1 is
             // used. The explicit GOP of 12 is kept rather than derived from the rate.
             o.stream.video.frameRate = QarnRational(50, 0);
             o.stream.video.gopLength = 12;
             f.frame_rate.numerator = 50;
             f.frame_rate.denominator = 1;
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS& p, const NV_ENC_CONFIG& c) {
             EXPECT_EQ(p.frameRateNum, 50u);
             EXPECT_EQ(p.frameRateDen, 1u);
             EXPECT_EQ(c.gopLength, 12u);
         }},
        {"B-frames -1 take the GPU's maximum", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.video.maxBFrames = -1; },
         [](const VelkNvEncoderCuda& e, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             // -1 takes the reported maximum of 4 B-frames, so frameIntervalP is 4 + 1 = 5, with
             // eight encoder buffers.
             EXPECT_EQ(c.frameIntervalP, 5);  // the soft H.264 encoder reports 4
             EXPECT_EQ(e.GetEncoderBufferCount(), 8);
         }},
        {"look-ahead -1 is at least two pictures, B-frame references", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // No B-frames gives frameIntervalP 1. rc_lookahead -1 resolves to a depth of 2, which
             // enables look-ahead with I-frame adaptation disabled and raises the buffer count to
             // 1 + 2 + 3 = 6.
             o.stream.video.maxBFrames = 0;
             o.stream.intOptions["rc_lookahead"] = -1;
             o.stream.options["b_ref_mode"] = "middle";
         },
         [](const VelkNvEncoderCuda& e, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             EXPECT_EQ(c.frameIntervalP, 1);
             EXPECT_EQ(c.rcParams.enableLookahead, 1u);
             EXPECT_EQ(c.rcParams.lookaheadDepth, 2u);
             EXPECT_EQ(c.rcParams.disableIadapt, 1u);
             EXPECT_EQ(e.GetEncoderBufferCount(), 1 + 2 + 3);
             EXPECT_EQ(c.encodeCodecConfig.h264Config.useBFramesAsRef, NV_ENC_BFRAME_REF_MODE_MIDDLE);
         }},
        {"look-ahead 6 with two B-frames, adaptive quantisation", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // Two B-frames give frameIntervalP 3. With look-ahead depth 6, the expected output
             // lag is 3 + 6 + 2 = 11 pictures, and both kinds of adaptive quantisation are
             // switched on.
             o.stream.video.maxBFrames = 2;
             o.stream.intOptions["rc_lookahead"] = 6;
             o.stream.intOptions["spatial_aq"] = 1;
             o.stream.intOptions["temporal_aq"] = 1;
         },
         [](const VelkNvEncoderCuda& e, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             EXPECT_EQ(c.frameIntervalP, 3);
             EXPECT_EQ(c.rcParams.lookaheadDepth, 6u);
             EXPECT_EQ(c.rcParams.enableAQ, 1u);
             EXPECT_EQ(c.rcParams.enableTemporalAQ, 1u);
             EXPECT_EQ(e.GetOutputLag(), 3 + 6 + 2);
         }},
        {"PAL guesses", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT& f) {
             // 720x576 at the default 25/1 is a PAL pair, which guesses BT470BG matrix and
             // primaries. The transfer characteristic instead comes from the decoder's own signal
             // description.
             o.stream.video.width = 720;
             o.stream.video.height = 576;
             f.video_signal_description.transfer_characteristics = 6;
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             const NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui = c.encodeCodecConfig.h264Config.h264VUIParameters;
             EXPECT_EQ(vui.videoFormat, NV_ENC_VUI_VIDEO_FORMAT_PAL);
             EXPECT_EQ(vui.colourMatrix, NV_ENC_VUI_MATRIX_COEFFS_BT470BG);
             EXPECT_EQ(vui.colourPrimaries, NV_ENC_VUI_COLOR_PRIMARIES_BT470BG);
             EXPECT_EQ(vui.transferCharacteristics, NV_ENC_VUI_TRANSFER_CHARACTERISTIC_SMPTE170M);
         }},
        {"NTSC guesses for HEVC", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // 720x480 at 25000/1001 is one of the NTSC pairs, so the HEVC VUI gets SMPTE170M
             // matrix and primaries.
             o.stream.video.videoCodec = QarnVideoCodec_HEVC;
             o.stream.video.width = 720;
             o.stream.video.height = 480;
             o.stream.video.frameRate = QarnRational(25000, 1001);
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             const NV_ENC_CONFIG_HEVC_VUI_PARAMETERS& vui = c.encodeCodecConfig.hevcConfig.hevcVUIParameters;
             EXPECT_EQ(vui.videoFormat, NV_ENC_VUI_VIDEO_FORMAT_NTSC);
             EXPECT_EQ(vui.colourMatrix, NV_ENC_VUI_MATRIX_COEFFS_SMPTE170M);
             EXPECT_EQ(vui.colourPrimaries, NV_ENC_VUI_COLOR_PRIMARIES_SMPTE170M);
         }},
        {"HD guesses, and the decoder's own description kept", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT& f) {
             // 1920x1080 guesses BT709 matrix and primaries. The video format, though, is taken
             // from the decoder's description rather than guessed from the size, and the transfer
             // is expected to stay unspecified.
             o.stream.video.width = 1920;
             o.stream.video.height = 1080;
             f.video_signal_description.video_format = 2;
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             const NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui = c.encodeCodecConfig.h264Config.h264VUIParameters;
             EXPECT_EQ(vui.videoFormat, NV_ENC_VUI_VIDEO_FORMAT_NTSC);
             EXPECT_EQ(vui.colourMatrix, NV_ENC_VUI_MATRIX_COEFFS_BT709);
             EXPECT_EQ(vui.colourPrimaries, NV_ENC_VUI_COLOR_PRIMARIES_BT709);
             EXPECT_EQ(vui.transferCharacteristics, NV_ENC_VUI_TRANSFER_CHARACTERISTIC_UNSPECIFIED);
         }},
        {"display aspect ratio from the output", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // When both are given, the output's display aspect ratio of 16:9 wins over its sample
             // aspect ratio.
             o.stream.video.displayAspectRatio = QarnRational(16, 9);
             o.stream.video.sampleAspectRatio = QarnRational(4, 3);
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS& p, const NV_ENC_CONFIG&) {
             EXPECT_EQ(p.darWidth, 16u);
             EXPECT_EQ(p.darHeight, 9u);
         }},
        {"display aspect ratio from the sample aspect ratio", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // With only a sample aspect ratio, the display ratio is width times SAR numerator
             // over height times SAR denominator, left unreduced: 320*4 by 240*3, that is
             // 1280:720.
             o.stream.video.sampleAspectRatio = QarnRational(4, 3);
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS& p, const NV_ENC_CONFIG&) {
             EXPECT_EQ(p.darWidth, 320u * 4);
             EXPECT_EQ(p.darHeight, 240u * 3);
         }},
        {"display aspect ratio of the decoded stream", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput&, CUVIDEOFORMAT& f) {
             // With neither ratio in the output, the decoded stream's 4:3 is used.
             f.display_aspect_ratio.x = 4;
             f.display_aspect_ratio.y = 3;
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS& p, const NV_ENC_CONFIG&) {
             EXPECT_EQ(p.darWidth, 4u);
             EXPECT_EQ(p.darHeight, 3u);
         }},
        {"field encoding", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.video.progressive = 0; },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             // progressive = 0 switches H.264 to field encoding; the refusals below show HEVC does
             // not accept it.
             EXPECT_EQ(c.frameFieldMode, NV_ENC_PARAMS_FRAME_FIELD_MODE_FIELD);
         }},
        {"parameter sets suppressed: infinite GOP, none in band", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // Suppressed parameter sets make the GOP and IDR period infinite and keep SPS/PPS out
             // of the stream. "main" maps straight to the H.264 Main profile.
             o.stream.video.suppressParameterSets = 1;
             o.stream.options["profile"] = "main";
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             const NV_ENC_CONFIG_H264& h = c.encodeCodecConfig.h264Config;
             EXPECT_EQ(c.gopLength, NVENC_INFINITE_GOPLENGTH);
             EXPECT_EQ(h.idrPeriod, NVENC_INFINITE_GOPLENGTH);
             EXPECT_EQ(h.disableSPSPPS, 1u);
             EXPECT_EQ(h.repeatSPSPPS, 0u);
             EXPECT_TRUE(qarnIsSameGuid(c.profileGUID, NV_ENC_H264_PROFILE_MAIN_GUID));
         }},
        {"in-band parameter sets by default", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput&, CUVIDEOFORMAT&) {},
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             // The default output repeats SPS/PPS in band, and its GOP is one second at 25/1, 25
             // pictures.
             EXPECT_EQ(c.encodeCodecConfig.h264Config.disableSPSPPS, 0u);
             EXPECT_EQ(c.encodeCodecConfig.h264Config.repeatSPSPPS, 1u);
             EXPECT_EQ(c.gopLength, 25u);
         }},
        {"intra refresh over the GOP", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // HEVC intra refresh with a 50-picture GOP sets the refresh period to 50 and the
             // count to one less, 49, while the GOP and IDR period themselves become infinite.
             o.stream.video.videoCodec = QarnVideoCodec_HEVC;
             o.stream.video.gopLength = 50;
             o.stream.video.suppressParameterSets = 1;
             o.stream.intOptions["intra_refresh"] = 1;
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             const NV_ENC_CONFIG_HEVC& h = c.encodeCodecConfig.hevcConfig;
             EXPECT_EQ(h.enableIntraRefresh, 1u);
             EXPECT_EQ(h.intraRefreshPeriod, 50u);
             EXPECT_EQ(h.intraRefreshCnt, 49u);
             EXPECT_EQ(c.gopLength, NVENC_INFINITE_GOPLENGTH);
             EXPECT_EQ(h.idrPeriod, NVENC_INFINITE_GOPLENGTH);
             EXPECT_EQ(h.disableSPSPPS, 1u);
             EXPECT_EQ(h.repeatSPSPPS, 0u);
         }},
        {"HEVC 10-bit from a 16-bit decoder is Main 10", cudaVideoSurfaceFormat_P016,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // A P016 decoder with no pixel format asked gives 10-bit 4:2:0. The HEVC "main"
             // profile is raised to Main 10, with bit depth 8 + 2.
             o.stream.video.videoCodec = QarnVideoCodec_HEVC;
             o.stream.options["profile"] = "main";
         },
         [](const VelkNvEncoderCuda& e, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             EXPECT_EQ(e.GetPixelFormat(), NV_ENC_BUFFER_FORMAT_YUV420_10BIT);
             EXPECT_TRUE(qarnIsSameGuid(c.profileGUID, NV_ENC_HEVC_PROFILE_MAIN10_GUID));
             EXPECT_EQ(c.encodeCodecConfig.hevcConfig.pixelBitDepthMinus8, 2u);
         }},
        {"HEVC 10-bit 4:4:4 is FRExt", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // yuv444p10 on HEVC selects FRExt with chroma format 3, even from an NV12 decoder.
             o.stream.video.videoCodec = QarnVideoCodec_HEVC;
             o.stream.options["pixel_format"] = "yuv444p10";
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS&, const NV_ENC_CONFIG& c) {
             EXPECT_TRUE(qarnIsSameGuid(c.profileGUID, NV_ENC_HEVC_PROFILE_FREXT_GUID));
             EXPECT_EQ(c.encodeCodecConfig.hevcConfig.chromaFormatIDC, 3u);
         }},
        {"AV1 ignores the profile", cudaVideoSurfaceFormat_NV12,
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // For AV1 the profile string is not looked up, so an invalid one does not throw, and
             // chroma format 1 (4:2:0) is set.
             o.stream.video.videoCodec = QarnVideoCodec_AV1;
             o.stream.options["profile"] = "not a profile";
         },
         [](const VelkNvEncoderCuda&, const NV_ENC_INITIALIZE_PARAMS& p, const NV_ENC_CONFIG& c) {
             EXPECT_TRUE(qarnIsSameGuid(p.encodeGUID, NV_ENC_CODEC_AV1_GUID));
             EXPECT_EQ(c.encodeCodecConfig.av1Config.chromaFormatIDC, 1u);
         }},
    };
    // Every case starts from the same 320x240 25/1 H.264 output and 640x360 25/1 decoder format,
    // so each case's edits are its only differences. SCOPED_TRACE labels each failure with the
    // case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelkProcessorOutput output = makeOutput(QarnVideoCodec_H264, 320, 240, 25, 1);
        CUVIDEOFORMAT format = makeFormat(640, 360, 25, 1);
        c.change(output, format);
        std::shared_ptr<VelkNvEncoderCuda> encoder = setup(context.get(), output, c.decoderFormat, format);
        // ASSERT ends the test on a null encoder, so check is never called through a null pointer.
        ASSERT_TRUE(encoder);
        c.check(*encoder, encoder->GetInitializeParams(), encoder->GetConfig());
    }
}

// Goes through the decoder overload instead. With the output's size and rate zeroed, the encoder
// is expected to take the decoder's 640x360 and 25 frames per second, then to encode real frames.
TEST_F(EncoderSetupTest, TheDecoderFormThenEncodes) {
    FakeDecoder decoder;
    VelkProcessorOutput output = makeOutput(QarnVideoCodec_H264, 0, 0, 0, 0);
    output.stream.video.maxBFrames = 0;  // a lag of three
    auto encoder = std::static_pointer_cast<VelkNvEncoderCuda>(
        setupQarnNvidiaEncoder("p1", &decoder, output, context.get()));
    EXPECT_EQ(encoder->GetEncodeWidth(), 640u);
    EXPECT_EQ(encoder->GetEncodeHeight(), 360u);
    EXPECT_EQ(encoder->GetInitializeParams().frameRateNum, 25u);
    std::vector<QarnOutputPacket> all;
    std::vector<QarnOutputPacket> packets;
    // Five frames through a lag of three yield 5 - 3 = 2 packets: the first an IDR, the second a P
    // picture.
    for (int i = 0; i < 5; ++i) {
        // fillNextInput writes frame i into the encoder's next input buffer in the test context
        // before each EncodeFrame.
        fillNextInput(*encoder, context.get(), i);
        encoder->EncodeFrame(packets);  // no picture parameters: a plain frame
        // Appends each call's packets to all, so the count checked below covers all five calls.
        all.insert(all.end(), packets.begin(), packets.end());
    }
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].pictureType, NV_ENC_PIC_TYPE_IDR);
    EXPECT_EQ(all[1].pictureType, NV_ENC_PIC_TYPE_P);
}

// Each mapping failure must throw its exact message. The soft counters must then show every
// session opened and every CUDA allocation made during the failed setups released again.
TEST_F(EncoderSetupTest, MappingErrorsThrowAndLeaveNothingBehind) {
    const struct {
        const char* name;
        std::function<void(VelkProcessorOutput&)> change;
        std::string what;
    } cases[] = {
        {"codec", [](VelkProcessorOutput& o) { o.stream.video.videoCodec = QarnVideoCodec_VP9; },
         "Cannot get encode Codec GUID supported by the NvEncodeAPI interface from QarnVideoCodec type"},
        {"h.264 profile", [](VelkProcessorOutput& o) { o.stream.options["profile"] = "ultra"; },
         "Cannot get h.264 profile GUID supported by the NvEncodeAPI interface from profile string"},
        {"hevc profile",
         [](VelkProcessorOutput& o) {
             o.stream.video.videoCodec = QarnVideoCodec_HEVC;
             o.stream.options["profile"] = "high";
         },
         "Cannot get hevc profile GUID supported by the NvEncodeAPI interface from profile string"},
        {"pixel format", [](VelkProcessorOutput& o) { o.stream.options["pixel_format"] = "rgb24"; },
         "nvidia sdk 12.1 : Cannot get index for pixel format"},
    };
    // Counters are read before the cases and compared as differences, so sessions and allocations
    // from earlier tests do not count.
    const int64_t opened = softCounter("nvenc.session.opened");
    const int64_t destroyed = softCounter("nvenc.session.destroyed");
    const int64_t allocs = softCounter("cuda.mem.allocs");
    const int64_t frees = softCounter("cuda.mem.frees");
    for (const auto& c : cases) {
        VelkProcessorOutput output = makeOutput(QarnVideoCodec_H264, 320, 240, 25, 1);
        c.change(output);
        // setup is expected to throw before returning; reaching ADD_FAILURE means the case was
        // wrongly accepted.
        try {
            setup(context.get(), output, cudaVideoSurfaceFormat_NV12, makeFormat(640, 360, 25, 1));
            ADD_FAILURE() << "no exception: " << c.name;
        } catch (const std::exception& e) {
            // Caught as std::exception because the codec and profile errors are runtime_error
            // while the pixel-format error is a logic_error, as EncoderTablesTest checks; only the
            // message text is compared.
            EXPECT_EQ(e.what(), c.what) << c.name;
        }
    }
    // Equal deltas: every session the failed setups opened was destroyed again.
    EXPECT_EQ(softCounter("nvenc.session.opened") - opened,
              softCounter("nvenc.session.destroyed") - destroyed);
    EXPECT_EQ(softCounter("cuda.mem.allocs") - allocs, softCounter("cuda.mem.frees") - frees);

    // Every option key is mandatory.
    for (const char* key :
         {"pixel_format", "tuning_info", "multi_pass", "preset", "rate_control", "b_ref_mode", "profile",
          "rc_lookahead", "spatial_aq", "temporal_aq", "intra_refresh"}) {
        // Each key is erased from both maps because it lives in only one of them. A setup missing
        // any single key is expected to throw std::out_of_range.
        VelkProcessorOutput output = makeOutput(QarnVideoCodec_H264, 320, 240, 25, 1);
        output.stream.options.erase(key);
        output.stream.intOptions.erase(key);
        EXPECT_THROW(setup(context.get(), output, cudaVideoSurfaceFormat_NV12, makeFormat(640, 360, 25, 1)),
                     std::out_of_range)
            << key;
    }
    // Sessions are checked again after the missing-key failures; memory is checked only once,
    // above.
    EXPECT_EQ(softCounter("nvenc.session.opened") - opened,
              softCounter("nvenc.session.destroyed") - destroyed);
}

// Each capability refusal ends the process, so it runs in a child with the case's soft NVENC
// settings. The child must exit with status 19 after printing one fatal line.
TEST(EncoderSetupFatalTest, EachRefusalEndsTheProcessWithItsLine) {
    const struct {
        const char* message;
        std::map<std::string, std::string> settings;
        std::function<void(VelkProcessorOutput&, CUVIDEOFORMAT&)> change;
    } cases[] = {
        {"Cannot support specified value max B-frames",
         {{"QARN_SOFT_NVENC_CAP_NUM_MAX_BFRAMES", "2"}},
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.video.maxBFrames = 3; }},
        {"Cannot support specified value max B-frames",
         {},
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.video.maxBFrames = 5; }},
        {"Interlaced encoding is not supported",
         {},
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) {
             // HEVC with progressive = 0 is refused under the default settings, while H.264 field
             // mode passes in the table above.
             o.stream.video.videoCodec = QarnVideoCodec_HEVC;
             o.stream.video.progressive = 0;
         }},
        {"YUV444P encoding is not supported",
         {{"QARN_SOFT_NVENC_CAP_SUPPORT_YUV444_ENCODE", "0"}},
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.options["pixel_format"] = "yuv444p"; }},
        {"10 bit encoding is not supported",
         {},
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.options["pixel_format"] = "p010"; }},
        {"10 bit encoding is not supported",
         {{"QARN_SOFT_NVENC_HEVC_CAP_SUPPORT_10BIT_ENCODE", "0"}},
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.video.videoCodec = QarnVideoCodec_HEVC; }},
        {"Lossless encoding is not supported",
         {{"QARN_SOFT_NVENC_CAP_SUPPORT_LOSSLESS_ENCODE", "0"}},
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.options["tuning_info"] = "lossless"; }},
        {"Could not recognize frame rate of input codec stream",
         {},
         [](VelkProcessorOutput& o, CUVIDEOFORMAT& f) {
             // Both rates are unusable: the output's numerator is 0 and the decoder's denominator
             // 0, so no frame rate can be derived.
             o.stream.video.frameRate = QarnRational(0, 1);
             f.frame_rate.denominator = 0;
         }},
        {"Each B frame as reference is not supported",
         {{"QARN_SOFT_NVENC_CAP_SUPPORT_BFRAME_REF_MODE", "2"}},
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.options["b_ref_mode"] = "each"; }},
        {"B frames as references are not supported",
         {{"QARN_SOFT_NVENC_CAP_SUPPORT_BFRAME_REF_MODE", "0"}},
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.options["b_ref_mode"] = "middle"; }},
        {"RC lookahead is not supported",
         {{"QARN_SOFT_NVENC_CAP_SUPPORT_LOOKAHEAD", "0"}},
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.intOptions["rc_lookahead"] = 4; }},
        {"Temporal AQ not supported",
         {{"QARN_SOFT_NVENC_CAP_SUPPORT_TEMPORAL_AQ", "0"}},
         [](VelkProcessorOutput& o, CUVIDEOFORMAT&) { o.stream.intOptions["temporal_aq"] = 1; }},
    };
    for (const auto& c : cases) {
        const ChildResult result = runInChild(c.settings, [&c] {
            // A fresh soft context inside the child, so nothing from the parent's state is used.
            SoftContext context;
            VelkProcessorOutput output = makeOutput(QarnVideoCodec_H264, 320, 240, 25, 1);
            // outputName "hd" joins the id "p7" into the "p7/hd" tag the fatal line carries.
            output.outputName = "hd";
            CUVIDEOFORMAT format = makeFormat(640, 360, 25, 1);
            c.change(output, format);
            // An HEVC case with no pixel format gets a P016 decoder, so it asks for 10-bit
            // encoding, which that case's setting refuses. Every other case uses NV12.
            const cudaVideoSurfaceFormat decoderFormat =
                output.stream.video.videoCodec == QarnVideoCodec_HEVC &&
                        output.stream.options["pixel_format"].empty()
                    ? cudaVideoSurfaceFormat_P016
                    : cudaVideoSurfaceFormat_NV12;
            // A refusal is expected to end the child inside this call, so the returned encoder is
            // not used.
            setupQarnNvidiaEncoder("p7", decoderFormat, format, output, context.get());
        });
        // Every refusal reports NV_ENC_ERR_INVALID_PARAM with its text from the status table,
        // after the case's own message.
        EXPECT_EQ(result.status, 19) << c.message;
        EXPECT_EQ(
            result.error,
            fatalLine("QarnNvidiaEncoderSetup.cpp", "p7/hd",
                      std::string("NVENC exit message : ") + c.message +
                          ", code NV_ENC_ERR_INVALID_PARAM, One or more of the parameter passed to the API "
                          "call is invalid"))
            << c.message;
    }

    // The passing counterparts of two refusals: the limit itself, and no look-ahead asked without support.
    const ChildResult passing = runInChild(
        {{"QARN_SOFT_NVENC_CAP_SUPPORT_LOOKAHEAD", "0"}, {"QARN_SOFT_NVENC_CAP_SUPPORT_TEMPORAL_AQ", "0"}},
        [] {
            // The passing counterpart: 4 B-frames, exactly the soft limit, and rc_lookahead and
            // temporal_aq at -1 while look-ahead and temporal AQ are reported unsupported.
            SoftContext context;
            VelkProcessorOutput output = makeOutput(QarnVideoCodec_H264, 320, 240, 25, 1);
            output.stream.video.maxBFrames = 4;
            output.stream.intOptions["rc_lookahead"] = -1;
            output.stream.intOptions["temporal_aq"] = -1;
            auto encoder = setupQarnNvidiaEncoder("p7", cudaVideoSurfaceFormat_NV12,
                                                  makeFormat(640, 360, 25, 1), output, context.get());
            // _exit gives status 0 only when an encoder came back; otherwise the child's error
            // output is shown with the failed expectation.
            _exit(encoder ? 0 : 1);
        });
    EXPECT_EQ(passing.status, 0) << passing.error;
}

}  // namespace
