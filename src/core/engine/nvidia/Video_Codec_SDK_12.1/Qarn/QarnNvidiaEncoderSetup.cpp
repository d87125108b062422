/*
 * Builds an NVENC encoder for one processor output from the decoder's surface format, the decoded
 * stream's format and the output's options, then creates it. The steps run in a fixed order:
 * choose the input format and size, construct the encoder object, load preset defaults with
 * CreateDefaultEncoderParams, overwrite preset fields (frame rate, GOP, bit rates, rate control,
 * fields, aspect ratio, B-frames, look-ahead, AQ, codec config, VUI), then call CreateEncoder. An
 * option the hardware cannot honour, as GetCapabilityValue reports it, ends the process through
 * QARN_NVENC_FATAL with NV_ENC_ERR_INVALID_PARAM. Options are read with map::at, so each key read
 * here must be present or std::out_of_range is thrown.
 */
#include "QarnNvidiaEncoderSetup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "QarnNvencColorDescription.h"
#include "QarnNvencStatus.h"
#include "QarnNvidiaEncoderParams.h"
#include "VelkNvEncoderCuda.h"

namespace nvcsdk_12_1 {

namespace {

// The 4:4:4 formats, 8- or 10-bit; they need a capability check and force the profile further
// down.
bool is444(NV_ENC_BUFFER_FORMAT format) {
    return format == NV_ENC_BUFFER_FORMAT_YUV444 || format == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
}

bool isTenBit(NV_ENC_BUFFER_FORMAT format) {
    return format == NV_ENC_BUFFER_FORMAT_YUV420_10BIT || format == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
}

// Every refusal of the set-up is reported as an invalid parameter.
#define QARN_SETUP_FATAL(processorId, message) \
    QARN_NVENC_FATAL((processorId), (message), NV_ENC_ERR_INVALID_PARAM)

// The VUI colour description: the decoded stream's, with guesses where it says "unspecified".
void setColourDescription(NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui, const CUVIDEOFORMAT& videoFormat,
                          uint32_t frameRateNum, uint32_t frameRateDen, uint32_t width, uint32_t height) {
    const auto& signal = videoFormat.video_signal_description;
    // Only the low three bits are kept, the width of the VUI video_format field.
    vui.videoFormat = static_cast<NV_ENC_VUI_VIDEO_FORMAT>(signal.video_format & 7);
    if (vui.videoFormat == NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED) {
        // The guess takes the frame rate and the already rounded size: 720x576 at 25/1 gives PAL.
        vui.videoFormat = qarnGetVideoFormatNVENC({frameRateNum, frameRateDen}, {width, height});
    }
    vui.colourMatrix = static_cast<NV_ENC_VUI_MATRIX_COEFFS>(signal.matrix_coefficients);
    if (vui.colourMatrix == NV_ENC_VUI_MATRIX_COEFFS_UNSPECIFIED) {
        // This guess uses the video format just settled, and the primaries below use this matrix,
        // so the three steps must stay in this order.
        vui.colourMatrix = qarnGetMatrixCoeffcNVENC(width, height, vui.videoFormat);
    }
    vui.colourPrimaries = static_cast<NV_ENC_VUI_COLOR_PRIMARIES>(signal.color_primaries);
    if (vui.colourPrimaries == NV_ENC_VUI_COLOR_PRIMARIES_UNSPECIFIED) {
        vui.colourPrimaries = qarnGetColorPrimariesNVENC(vui.colourMatrix, width, height);
    }
    // Transfer characteristics are copied as they are; an unspecified value gets no guess.
    vui.transferCharacteristics =
        static_cast<NV_ENC_VUI_TRANSFER_CHARACTERISTIC>(signal.transfer_characteristics);
}

}  // namespace

std::shared_ptr<QarnNvidiaEncoder> setupQarnNvidiaEncoder(const std::string& processorId,
                                                          cudaVideoSurfaceFormat decoderFormat,
                                                          const CUVIDEOFORMAT& videoFormat,
                                                          const VelkProcessorOutput& output,
                                                          CUcontext context) {
    const QarnMediaStream& stream = output.stream;
    const QarnMediaStream::Video& video = stream.video;
    const std::map<std::string, std::string>& options = stream.options;
    const std::map<std::string, int>& intOptions = stream.intOptions;
    // The decoder format indexes both tables below, so any value outside NV12 through YUV444_16Bit
    // is refused before it can read past them.
    if (decoderFormat < cudaVideoSurfaceFormat_NV12 || decoderFormat > cudaVideoSurfaceFormat_YUV444_16Bit) {
        throw std::logic_error("nvidia sdk 12.1 : Cannot get index for pixel format");
    }

    // Input format and size.
    const std::string& pixelFormat = options.at("pixel_format");
    // An empty pixel_format keeps the decoder's layout and depth; an unknown non-empty one gives
    // UNDEFINED, and the converter lookup below then throws std::logic_error.
    const NV_ENC_BUFFER_FORMAT bufferFormat = pixelFormat.empty()
                                                  ? nvencBufferFormatsFromCUVIDDEC[decoderFormat]
                                                  : qarnGetNVENC_PixelFormat(pixelFormat);
    uint32_t width = static_cast<uint32_t>(video.width);
    uint32_t height = static_cast<uint32_t>(video.height);
    // A zero output width or height takes both dimensions from the decoded display area, even if
    // only one was zero.
    if (width == 0 || height == 0) {
        width = static_cast<uint32_t>(videoFormat.display_area.right - videoFormat.display_area.left);
        height = static_cast<uint32_t>(videoFormat.display_area.bottom - videoFormat.display_area.top);
    }
    if (bufferFormat == NV_ENC_BUFFER_FORMAT_NV12 || bufferFormat == NV_ENC_BUFFER_FORMAT_YUV420_10BIT) {
        // A 4:2:0 input rounds the width up to even: 1919 becomes 1920.
        width = (width + 1) & ~1u;
    }
    // A layout change works on whole chroma pairs.
    if (cudaPixelFormatFnMatrix[decoderFormat][qarnGetIndexBufferFormatNVENC(bufferFormat)]) {
        // The converters skip an odd last row or column, so both dimensions are rounded down: 1081
        // rows become 1080.
        width &= ~1u;
        height &= ~1u;
    }

    // The encoder and every fatal report below carry the same processorId/outputName text.
    auto encoder = std::make_shared<VelkNvEncoderCuda>(processorId + "/" + output.outputName, context, width,
                                                       height, bufferFormat);
    const std::string id = processorId + "/" + output.outputName;

    NV_ENC_INITIALIZE_PARAMS initParams;
    NV_ENC_CONFIG encodeConfig;
    // Zeroing first gives every field the preset does not set a value of zero; the version fields
    // are set after the memset so it does not clear them.
    std::memset(&initParams, 0, sizeof(initParams));
    std::memset(&encodeConfig, 0, sizeof(encodeConfig));
    initParams.version = NV_ENC_INITIALIZE_PARAMS_VER;
    encodeConfig.version = NV_ENC_CONFIG_VER;
    initParams.encodeConfig = &encodeConfig;

    // Codec, preset and tuning; the older preset names carry their own tuning and multi-pass.
    NV_ENC_TUNING_INFO tuningInfo = qarnGetNVENC_TuningInfo(options.at("tuning_info"));
    // A missing or unknown tuning_info means HIGH_QUALITY, but an older preset name read next may
    // still replace it.
    if (tuningInfo == NV_ENC_TUNING_INFO_UNDEFINED) {
        tuningInfo = NV_ENC_TUNING_INFO_HIGH_QUALITY;
    }
    int multiPass = qarnGetNVENC_MultiPass(options.at("multi_pass"));
    const GUID codecGuid = qarnVideoCodecToNVGUID(static_cast<QarnVideoCodec>(video.videoCodec));
    // The preset lookup runs after tuning_info and multi_pass are read, so an older preset name
    // overrides them: tuning_info "hq" with preset "llhq" ends as LOW_LATENCY.
    const GUID presetGuid = qarnPresetStringToNVGUID(options.at("preset"), tuningInfo, multiPass);
    // Preset defaults are loaded before any field below is written; each later assignment
    // overrides the preset.
    encoder->CreateDefaultEncoderParams(&initParams, codecGuid, presetGuid, tuningInfo);
    NV_ENC_RC_PARAMS& rc = encodeConfig.rcParams;

    // The capability checks come after the encoder object exists, since they ask it about
    // codecGuid.
    if (is444(bufferFormat) && !encoder->GetCapabilityValue(codecGuid, NV_ENC_CAPS_SUPPORT_YUV444_ENCODE)) {
        QARN_SETUP_FATAL(id, "YUV444P encoding is not supported");
    }
    if (isTenBit(bufferFormat) && !encoder->GetCapabilityValue(codecGuid, NV_ENC_CAPS_SUPPORT_10BIT_ENCODE)) {
        QARN_SETUP_FATAL(id, "10 bit encoding is not supported");
    }

    // Frame rate and GOP: one second of pictures unless the output says otherwise.
    if (video.frameRate.num != 0 && video.frameRate.den != 0) {
        initParams.frameRateNum = static_cast<uint32_t>(video.frameRate.num);
        initParams.frameRateDen = static_cast<uint32_t>(video.frameRate.den);
    } else {
        if (videoFormat.frame_rate.numerator == 0 || videoFormat.frame_rate.denominator == 0) {
            QARN_SETUP_FATAL(id, "Could not recognize frame rate of input codec stream");
        }
        initParams.frameRateNum = videoFormat.frame_rate.numerator;
        initParams.frameRateDen = videoFormat.frame_rate.denominator;
    }
    // The default GOP is one second rounded up: 30000/1001 gives ceil(29.97) = 30 pictures.
    encodeConfig.gopLength = static_cast<uint32_t>(std::ceil(static_cast<double>(initParams.frameRateNum) /
                                                             static_cast<double>(initParams.frameRateDen)));
    // A positive gopLength replaces the default, zero means one picture per GOP, and a negative
    // value keeps the one-second default.
    if (video.gopLength > 0) {
        encodeConfig.gopLength = static_cast<uint32_t>(video.gopLength);
    } else if (video.gopLength == 0) {
        encodeConfig.gopLength = 1;
    }

    // Bit rates.
    if (stream.bitRate > 0) {
        rc.averageBitRate = static_cast<uint32_t>(stream.bitRate);
        rc.maxBitRate = static_cast<uint32_t>(stream.bitRate);
    }
    if (stream.averageBitRate > 0) {
        rc.averageBitRate = static_cast<uint32_t>(stream.averageBitRate);
    }
    if (stream.maxBitRate > 0) {
        rc.maxBitRate = static_cast<uint32_t>(stream.maxBitRate);
    }
    // The VBV buffer is twice whatever average rate now stands, the preset's own when no rate was
    // given.
    rc.vbvBufferSize = 2 * rc.averageBitRate;
    const int rateControl = qarnGetNVENC_RateControl(options.at("rate_control"));
    if (rateControl != -1) {
        rc.rateControlMode = static_cast<NV_ENC_PARAMS_RC_MODE>(rateControl);
    }
    if (multiPass != -1) {
        rc.multiPass = static_cast<NV_ENC_MULTI_PASS>(multiPass);
    }
    // Lossless replaces any rate-control choice made above with constant QP, all three QPs zero.
    if (tuningInfo == NV_ENC_TUNING_INFO_LOSSLESS) {
        if (!encoder->GetCapabilityValue(codecGuid, NV_ENC_CAPS_SUPPORT_LOSSLESS_ENCODE)) {
            QARN_SETUP_FATAL(id, "Lossless encoding is not supported");
        }
        rc.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
        rc.constQP.qpInterP = 0;
        rc.constQP.qpInterB = 0;
        rc.constQP.qpIntra = 0;
    }

    // Frames or fields.
    encodeConfig.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
    // Only progressive 0 asks for fields; any other value, a negative one included, keeps frame
    // encoding.
    if (video.progressive == 0) {
        if (encoder->GetCapabilityValue(codecGuid, NV_ENC_CAPS_SUPPORT_FIELD_ENCODING) <= 0) {
            QARN_SETUP_FATAL(id, "Interlaced encoding is not supported");
        }
        encodeConfig.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FIELD;
    }

    // Display aspect ratio: the output's, else from its sample aspect ratio, else the decoded stream's.
    initParams.darWidth = static_cast<uint32_t>(videoFormat.display_aspect_ratio.x);
    initParams.darHeight = static_cast<uint32_t>(videoFormat.display_aspect_ratio.y);
    // Precedence: the output's DAR, then width and height scaled by the output's SAR, then the
    // decoded stream's ratio set just above. Example: 720x576 with SAR 16/15 gives 11520:8640, an
    // unreduced 4:3.
    if (video.displayAspectRatio.num != 0 && video.displayAspectRatio.den != 0) {
        initParams.darWidth = static_cast<uint32_t>(video.displayAspectRatio.num);
        initParams.darHeight = static_cast<uint32_t>(video.displayAspectRatio.den);
    } else if (video.sampleAspectRatio.num != 0 && video.sampleAspectRatio.den != 0) {
        initParams.darWidth = width * static_cast<uint32_t>(video.sampleAspectRatio.num);
        initParams.darHeight = height * static_cast<uint32_t>(video.sampleAspectRatio.den);
    }

    // B-frames: only where there is more than one picture per GOP.
    encodeConfig.frameIntervalP = 0;
    // frameIntervalP is the B-frame count plus one; it stays 0 for a GOP of one picture. The later
    // switch to an infinite GOP does not reach this test.
    if (encodeConfig.gopLength > 1) {
        const int maxBFrames = encoder->GetCapabilityValue(codecGuid, NV_ENC_CAPS_NUM_MAX_BFRAMES);
        // A negative maxBFrames takes as many as the hardware allows: with a capability of 4,
        // frameIntervalP is 5.
        if (video.maxBFrames < 0) {
            encodeConfig.frameIntervalP = maxBFrames + 1;
        } else if (video.maxBFrames > maxBFrames) {
            QARN_SETUP_FATAL(id, "Cannot support specified value max B-frames");
        } else {
            encodeConfig.frameIntervalP = video.maxBFrames + 1;
        }
    }
    // The reference mode is only checked here and written into the codec config further down. EACH
    // needs a capability of 1 or 3, and any mode other than DISABLED needs a non-zero capability.
    const int bFrameRefMode = qarnBframeRefMode(options.at("b_ref_mode"));
    if (bFrameRefMode != -1) {
        const int refModeCap = encoder->GetCapabilityValue(codecGuid, NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE);
        if (bFrameRefMode == NV_ENC_BFRAME_REF_MODE_EACH && refModeCap != 1 && refModeCap != 3) {
            QARN_SETUP_FATAL(id, "Each B frame as reference is not supported");
        }
        if (bFrameRefMode != NV_ENC_BFRAME_REF_MODE_DISABLED && refModeCap == 0) {
            QARN_SETUP_FATAL(id, "B frames as references are not supported");
        }
    }

    // Rate-control look-ahead and adaptive quantisation.
    const int lookahead = intOptions.at("rc_lookahead");
    // With look-ahead support, a negative rc_lookahead picks a depth and zero or more sets it
    // exactly; without support only a positive value is fatal.
    if (encoder->GetCapabilityValue(codecGuid, NV_ENC_CAPS_SUPPORT_LOOKAHEAD)) {
        rc.enableLookahead = 1;
        if (lookahead < 0) {
            // The largest of the B-frame count (frameIntervalP - 1), 2 and the preset's depth:
            // frameIntervalP 4 with a preset depth of 0 gives 3.
            rc.lookaheadDepth = static_cast<uint16_t>(
                std::max(std::max(encodeConfig.frameIntervalP - 1, 2), static_cast<int>(rc.lookaheadDepth)));
        } else {
            rc.lookaheadDepth = static_cast<uint16_t>(lookahead);
        }
        rc.disableIadapt = 1;
    } else if (lookahead > 0) {
        QARN_SETUP_FATAL(id, "RC lookahead is not supported");
    }
    // Any non-zero spatial_aq, negative too, enables spatial AQ; no capability is checked.
    if (intOptions.at("spatial_aq") != 0) {
        rc.enableAQ = 1;
    }
    const int temporalAq = intOptions.at("temporal_aq");
    // Without the capability a negative temporal_aq counts as not asked for; only a positive one
    // is fatal.
    if (encoder->GetCapabilityValue(codecGuid, NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ)) {
        if (temporalAq != 0) {
            rc.enableTemporalAQ = 1;
        }
    } else if (temporalAq > 0) {
        QARN_SETUP_FATAL(id, "Temporal AQ not supported");
    }

    const std::string& profile = options.at("profile");
    const bool intraRefresh = intOptions.at("intra_refresh") > 0;
    const bool suppressParameterSets = video.suppressParameterSets != 0;
    // Suppressed parameter sets without intra refresh make the GOP, and through common() the IDR
    // period, infinite.
    if (suppressParameterSets && !intraRefresh) {
        encodeConfig.gopLength = NVENC_INFINITE_GOPLENGTH;
    }

    NV_ENC_CODEC_CONFIG& codecConfig = encodeConfig.encodeCodecConfig;
    // H.264 and HEVC share these settings; only the structure differs.
    auto common = [&](auto& config) {
        if (bFrameRefMode != -1) {
            config.useBFramesAsRef = static_cast<NV_ENC_BFRAME_REF_MODE>(bFrameRefMode);
        }
        config.disableSPSPPS = 0;
        config.repeatSPSPPS = 1;
        if (intraRefresh) {
            config.enableIntraRefresh = 1;
            // Intra refresh spreads over the GOP: with a GOP of 30 the period is 30 and the count
            // 29, and then the GOP becomes infinite.
            config.intraRefreshPeriod = encodeConfig.gopLength;
            config.intraRefreshCnt = encodeConfig.gopLength - 1;
            encodeConfig.gopLength = NVENC_INFINITE_GOPLENGTH;
        }
        // Either flag takes the parameter sets out of the stream, undoing the repeat set just
        // above.
        if (suppressParameterSets || intraRefresh) {
            config.disableSPSPPS = 1;
            config.repeatSPSPPS = 0;
        }
        // The IDR period follows gopLength as it now stands, infinite after intra refresh or
        // suppression.
        config.idrPeriod = encodeConfig.gopLength;
    };
    // Only H.264 and HEVC get codec-specific settings; for any other codec GUID the preset's codec
    // config, VUI and profile stay as loaded.
    if (qarnIsSameGuid(codecGuid, NV_ENC_CODEC_H264_GUID)) {
        NV_ENC_CONFIG_H264& h264 = codecConfig.h264Config;
        // A named profile replaces the preset's, and an unknown name throws std::runtime_error.
        if (!profile.empty()) {
            encodeConfig.profileGUID = qarnH264ProfileToNVGUID(profile);
        }
        if (tuningInfo == NV_ENC_TUNING_INFO_LOSSLESS) {
            h264.qpPrimeYZeroTransformBypassFlag = 1;
        }
        common(h264);
        // The colour description is written after common() and uses the frame rate and the rounded
        // size.
        setColourDescription(h264.h264VUIParameters, videoFormat, initParams.frameRateNum,
                             initParams.frameRateDen, width, height);
        // A 4:4:4 input forces High 4:4:4 whatever profile was named.
        if (is444(bufferFormat)) {
            encodeConfig.profileGUID = NV_ENC_H264_PROFILE_HIGH_444_GUID;
        }
    } else if (qarnIsSameGuid(codecGuid, NV_ENC_CODEC_HEVC_GUID)) {
        NV_ENC_CONFIG_HEVC& hevc = codecConfig.hevcConfig;
        if (!profile.empty()) {
            encodeConfig.profileGUID = qarnHEVCProfileToNVGUID(profile);
        }
        common(hevc);
        setColourDescription(hevc.hevcVUIParameters, videoFormat, initParams.frameRateNum,
                             initParams.frameRateDen, width, height);
        // 10-bit is tested before 4:4:4, so YUV444_10BIT ends as FREXT, not MAIN10.
        if (isTenBit(bufferFormat)) {
            encodeConfig.profileGUID = NV_ENC_HEVC_PROFILE_MAIN10_GUID;
        }
        if (is444(bufferFormat)) {
            encodeConfig.profileGUID = NV_ENC_HEVC_PROFILE_FREXT_GUID;
        }
    }

    // Creation comes last so that it sees every field set above.
    encoder->CreateEncoder(&initParams);
    return encoder;
}

}  // namespace nvcsdk_12_1
