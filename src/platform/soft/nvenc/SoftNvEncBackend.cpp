/*
 * Wraps one libavcodec software encoder (libx264, libx265 or libaom-av1) behind NVENC settings.
 * open turns the NVENC configuration into context fields and private option strings, opens the
 * encoder on one thread and, for H.264 and HEVC, keeps the parameter sets of the global header.
 * send copies one NV12, 4:4:4 or 10-bit input surface into a frame and submits it, flush ends
 * input, and receive drains one coded packet at a time and maps it to an NVENC picture type. AV1
 * sequence headers are taken from key packets as they arrive, and probeParameterSets codes a blank
 * picture on a twin encoder when none are known.
 */
#include "SoftNvEncBackend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/rational.h>
}

namespace softnvenc {

namespace {

// Maps the NVENC preset level onto x264/x265 preset names; levels are clamped to 1..7, so 1 gives
// ultrafast and anything from 7 up gives slow.
const char* x26xPreset(int level) {
    static const char* const names[] = {"ultrafast", "superfast", "veryfast", "faster",
                                        "fast",      "medium",    "slow"};
    return names[std::clamp(level, 1, 7) - 1];
}

// An infinite GOP becomes the encoder's own word for no periodic key frame; a GOP of 0 is raised
// to 1, so every picture is a key frame.
std::string keyint(uint32_t gop, const char* infinite) {
    return gop == NVENC_INFINITE_GOPLENGTH ? std::string(infinite)
                                           : std::to_string(std::max<uint32_t>(gop, 1));
}

// B-frames between references: NVENC counts the distance between P pictures.
int bFrames(const NV_ENC_CONFIG& c) {
    return std::max(c.frameIntervalP - 1, 0);
}

// The depth counts only when look-ahead is enabled; a depth set with the flag off is ignored.
int lookahead(const NV_ENC_CONFIG& c) {
    return c.rcParams.enableLookahead ? c.rcParams.lookaheadDepth : 0;
}

// Either the lossless tuning or constant QP with all three QPs at zero counts as lossless.
bool isLossless(const BackendParams& p) {
    const NV_ENC_RC_PARAMS& rc = p.config.rcParams;
    return p.tuning == NV_ENC_TUNING_INFO_LOSSLESS ||
           (rc.rateControlMode == NV_ENC_PARAMS_RC_CONSTQP && rc.constQP.qpInterP == 0 &&
            rc.constQP.qpIntra == 0 && rc.constQP.qpInterB == 0);
}

void setRateControl(const BackendParams& p, AVCodecContext* ctx) {
    const NV_ENC_RC_PARAMS& rc = p.config.rcParams;
    // CBR pins the maximum rate to the average; without a VBV size the buffer holds one second at
    // the average rate, and only AV1 also gets a minimum rate.
    if (rc.rateControlMode == NV_ENC_PARAMS_RC_CBR) {
        ctx->bit_rate = rc.averageBitRate;
        ctx->rc_max_rate = rc.averageBitRate;
        ctx->rc_min_rate = p.codec == Codec::Av1 ? rc.averageBitRate : 0;
        ctx->rc_buffer_size = rc.vbvBufferSize ? rc.vbvBufferSize : rc.averageBitRate;
    } else if (rc.rateControlMode == NV_ENC_PARAMS_RC_VBR) {
        ctx->bit_rate = rc.averageBitRate;
        // A VBR peak is applied only when it exceeds the average, and the default buffer is then
        // two seconds at the peak; other modes leave the rate fields untouched here.
        if (rc.maxBitRate > rc.averageBitRate) {
            ctx->rc_max_rate = rc.maxBitRate;
            ctx->rc_buffer_size = rc.vbvBufferSize ? rc.vbvBufferSize : 2 * rc.maxBitRate;
        }
    }
}

// Colour description and sample aspect ratio, written the way NVENC writes its VUI: the colour fields only
// when the caller sets the presence flags (AV1 always), the aspect ratio from the display aspect ratio.
void setVui(const BackendParams& p, AVCodecContext* ctx) {
    const NV_ENC_CODEC_CONFIG& cc = p.config.encodeCodecConfig;
    if (p.codec == Codec::Av1) {
        ctx->color_primaries = static_cast<AVColorPrimaries>(cc.av1Config.colorPrimaries);
        ctx->color_trc = static_cast<AVColorTransferCharacteristic>(cc.av1Config.transferCharacteristics);
        ctx->colorspace = static_cast<AVColorSpace>(cc.av1Config.matrixCoefficients);
        ctx->color_range = cc.av1Config.colorRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    } else {
        const NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui =
            p.codec == Codec::H264 ? cc.h264Config.h264VUIParameters : cc.hevcConfig.hevcVUIParameters;
        if (vui.videoSignalTypePresentFlag)
            ctx->color_range = vui.videoFullRangeFlag ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        if (vui.colourDescriptionPresentFlag) {
            ctx->color_primaries = static_cast<AVColorPrimaries>(vui.colourPrimaries);
            ctx->color_trc = static_cast<AVColorTransferCharacteristic>(vui.transferCharacteristics);
            ctx->colorspace = static_cast<AVColorSpace>(vui.colourMatrix);
        }
    }
    // The sample aspect ratio is the DAR scaled by height over width: 1440x1080 shown at 16:9
    // gives 17280/12960, reduced to 4/3, with both terms capped at 65535.
    if (p.darWidth && p.darHeight) {
        int num = 0;
        int den = 0;
        av_reduce(&num, &den, int64_t(p.darWidth) * p.height, int64_t(p.darHeight) * p.width, 65535);
        ctx->sample_aspect_ratio = AVRational{num, den};
    }
}

std::string x264Params(const BackendParams& p) {
    const NV_ENC_CONFIG& c = p.config;
    const NV_ENC_CONFIG_H264& h = c.encodeCodecConfig.h264Config;
    int b = bFrames(c);
    int la = lookahead(c);
    // Fixed picture pattern and key frames only where NVENC puts them; one thread keeps the delay at
    // max(bframes, lookahead) pictures.
    std::string s =
        "log=0:threads=1:sliced-threads=0:sync-lookahead=0:force-cfr=1:scenecut=0:b-adapt=0:open-gop=0";
    s += ":bframes=" + std::to_string(b);
    s += ":rc-lookahead=" + std::to_string(la);
    // Macroblock-tree rate control is tied to having look-ahead pictures.
    s += la > 0 ? ":mbtree=1" : ":mbtree=0";
    s += std::string(":b-pyramid=") +
         (b < 2 || h.useBFramesAsRef == NV_ENC_BFRAME_REF_MODE_DISABLED ? "none" : "normal");
    s += std::string(":aq-mode=") + (c.rcParams.enableAQ ? "1" : "0");
    // An idrPeriod of 0 means gopLength alone; gopLength 60 with idrPeriod 30 gives a key-frame
    // interval of 30.
    uint32_t gop = std::min(c.gopLength, h.idrPeriod ? h.idrPeriod : c.gopLength);
    if (h.enableIntraRefresh) {
        // An intra-refresh period of 0 falls back to 30 pictures.
        s +=
            ":intra-refresh=1:keyint=" + keyint(h.intraRefreshPeriod ? h.intraRefreshPeriod : 30, "infinite");
    } else {
        s += ":keyint=" + keyint(gop, "infinite");
        // min-keyint equal to keyint keeps key frames at fixed spacing, in line with scenecut=0.
        if (gop != NVENC_INFINITE_GOPLENGTH)
            s += ":min-keyint=" + std::to_string(std::max<uint32_t>(gop, 1));
    }
    if (c.frameFieldMode == NV_ENC_PARAMS_FRAME_FIELD_MODE_FIELD ||
        c.frameFieldMode == NV_ENC_PARAMS_FRAME_FIELD_MODE_MBAFF)
        s += ":interlaced=1";
    if (c.rcParams.rateControlMode == NV_ENC_PARAMS_RC_CONSTQP) {
        const NV_ENC_QP& qp = c.rcParams.constQP;
        // QP ratios come from QP differences at 6 per doubling: intra 20 and P 26 give ipratio
        // 2.0, and a P QP at or below the intra QP gives 1.0; the base qp is capped at 69.
        double ip = std::max(1.0, std::pow(2.0, (double(qp.qpInterP) - double(qp.qpIntra)) / 6.0));
        double pb = std::max(1.0, std::pow(2.0, (double(qp.qpInterB) - double(qp.qpInterP)) / 6.0));
        s += ":qp=" + std::to_string(std::min<uint32_t>(qp.qpInterP, 69)) + ":ipratio=" + std::to_string(ip) +
             ":pbratio=" + std::to_string(pb);
    }
    return s;
}

const char* x264Profile(const BackendParams& p) {
    const GUID& g = p.config.profileGUID;
    // 4:4:4 input and lossless coding override the requested profile with high444; an unknown
    // profile GUID returns null and no profile option is set.
    if (p.chroma444 || isLossless(p))
        return "high444";
    if (guidEqual(g, NV_ENC_H264_PROFILE_BASELINE_GUID))
        return "baseline";
    if (guidEqual(g, NV_ENC_H264_PROFILE_MAIN_GUID))
        return "main";
    if (guidEqual(g, NV_ENC_H264_PROFILE_HIGH_GUID) ||
        guidEqual(g, NV_ENC_H264_PROFILE_PROGRESSIVE_HIGH_GUID) ||
        guidEqual(g, NV_ENC_H264_PROFILE_CONSTRAINED_HIGH_GUID))
        return "high";
    if (guidEqual(g, NV_ENC_H264_PROFILE_HIGH_444_GUID))
        return "high444";
    return nullptr;
}

// libx265 holds rc-lookahead + bframes + 3 pictures (none without either) and wants its look-ahead deeper
// than a B run. NVENC callers allow bframes + lookahead + 3, so with a shallow look-ahead the B runs are
// shortened until the delay fits.
void x265Shape(const NV_ENC_CONFIG& c, int* bframes, int* depth) {
    const int b = bFrames(c);
    const int la = lookahead(c);
    int shortB = b;
    // Frame interval 4 (3 B) with depth 2: 2 < 4, so runs shrink to (3+2-1)/2 = 2 and depth rises
    // to 3, holding 3+2+3 = 8, the 3+2+3 allowed. With no look-ahead, 3 B become 1 at depth 2.
    if (b > 0 && la < b + 1)
        shortB = std::max(0, (b + la - 1) / 2);
    *bframes = shortB;
    *depth = shortB > 0 ? std::max(la, shortB + 1) : la;
}

std::string x265Params(const BackendParams& p) {
    const NV_ENC_CONFIG& c = p.config;
    const NV_ENC_CONFIG_HEVC& h = c.encodeCodecConfig.hevcConfig;
    int b = 0;
    int la = 0;
    x265Shape(c, &b, &la);
    std::string s =
        "log-level=error:info=0:frame-threads=1:pools=none:lookahead-slices=0:scenecut=0:b-adapt=0";
    // Annex B output without repeated headers: the parameter sets come only from the global
    // header.
    s += ":open-gop=0:repeat-headers=0:annexb=1";
    s += ":bframes=" + std::to_string(b) + ":rc-lookahead=" + std::to_string(la);
    s += std::string(":b-pyramid=") +
         (b < 2 || h.useBFramesAsRef == NV_ENC_BFRAME_REF_MODE_DISABLED ? "0" : "1");
    s += std::string(":aq-mode=") + (c.rcParams.enableAQ ? "1" : "0");
    // cutree needs look-ahead pictures, so it is switched off when the depth is 0.
    if (la == 0)
        s += ":cutree=0";
    uint32_t gop = std::min(c.gopLength, h.idrPeriod ? h.idrPeriod : c.gopLength);
    if (h.enableIntraRefresh) {
        s += ":intra-refresh=1:keyint=" + keyint(h.intraRefreshPeriod ? h.intraRefreshPeriod : 30, "-1");
    } else {
        s += ":keyint=" + keyint(gop, "-1");
        if (gop != NVENC_INFINITE_GOPLENGTH)
            s += ":min-keyint=" + std::to_string(std::max<uint32_t>(gop, 1));
    }
    // Lossless wins over constant QP; otherwise the P QP, capped at 51, is the fixed qp.
    if (isLossless(p)) {
        s += ":lossless=1";
    } else if (c.rcParams.rateControlMode == NV_ENC_PARAMS_RC_CONSTQP) {
        s += ":qp=" + std::to_string(std::min<uint32_t>(c.rcParams.constQP.qpInterP, 51));
    }
    return s;
}

// The parameter-set NAL units of an Annex B buffer (libx264 also puts an SEI with its version there).
std::vector<uint8_t> parameterSetsOf(const uint8_t* d, size_t n, Codec codec) {
    // A start code is 00 00 01; a four-byte 00 00 00 01 shows up as a three-byte one after a
    // leading zero.
    auto startCode = [&](size_t at) { return at + 3 <= n && d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 1; };
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < n && !startCode(i))
        ++i;
    while (i < n) {
        const size_t start = i + 3;
        size_t next = start;
        while (next < n && !startCode(next))
            ++next;
        size_t end = next;
        // Trimmed only before another start code; zeros at the very end of the buffer stay in the
        // unit.
        if (next < n && end > start && d[end - 1] == 0)
            --end;  // the next unit has a four-byte start code
        if (end > start) {
            // The NAL type is the low five bits in H.264 and bits 1..6 of the first byte in HEVC;
            // kept are SPS/PPS (7, 8) and VPS/SPS/PPS (32 to 34), in stream order.
            const int type = codec == Codec::H264 ? (d[start] & 0x1f) : ((d[start] >> 1) & 0x3f);
            const bool keep = codec == Codec::H264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
            if (keep) {
                static const uint8_t kStart[] = {0, 0, 0, 1};
                // Each kept unit gets a four-byte start code, whatever length its original start
                // code had.
                out.insert(out.end(), kStart, kStart + 4);
                out.insert(out.end(), d + start, d + end);
            }
        }
        i = next;
    }
    return out;
}

}  // namespace

SoftNvEncBackend::~SoftNvEncBackend() {
    av_packet_free(&_packet);
    av_frame_free(&_frame);
    avcodec_free_context(&_ctx);
}

std::unique_ptr<SoftNvEncBackend> SoftNvEncBackend::open(const BackendParams& params, std::string* error) {
    // On every failure the partly built object is freed through the unique_ptr and the destructor,
    // and *error says why.
    std::unique_ptr<SoftNvEncBackend> self(new SoftNvEncBackend());
    self->_params = params;
    const char* name = params.codec == Codec::H264   ? "libx264"
                       : params.codec == Codec::Hevc ? "libx265"
                                                     : "libaom-av1";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) {
        *error = std::string("encoder ") + name + " not available";
        return nullptr;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    self->_ctx = ctx;
    self->_frame = av_frame_alloc();
    self->_packet = av_packet_alloc();
    if (!ctx || !self->_frame || !self->_packet) {
        *error = "out of memory";
        return nullptr;
    }
    const NV_ENC_CONFIG& c = params.config;
    // H.264 and HEVC cannot code an odd 4:2:0 size (cropping works in chroma samples): the picture is
    // coded one row or column larger, the last one repeated.
    const bool evenOnly = params.codec != Codec::Av1 && !params.chroma444;
    // Rounding up to even: 1921 becomes 1922; padEdges fills the extra column on every picture.
    ctx->width = static_cast<int>(evenOnly ? (params.width + 1) & ~1u : params.width);
    ctx->height = static_cast<int>(evenOnly ? (params.height + 1) & ~1u : params.height);
    // The time base is one frame, so a frame's pts is simply its submission order.
    ctx->time_base = AVRational{static_cast<int>(params.frameRateDen), static_cast<int>(params.frameRateNum)};
    ctx->framerate = AVRational{static_cast<int>(params.frameRateNum), static_cast<int>(params.frameRateDen)};
    ctx->thread_count = 1;
    if (params.chroma444)
        ctx->pix_fmt = params.tenBit ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV444P;
    else
        ctx->pix_fmt = params.tenBit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    setRateControl(params, ctx);
    setVui(params, ctx);
    AVDictionary* opts = nullptr;
    switch (params.codec) {
        case Codec::H264: {
            // Parameter sets out of band: the session places them the way NVENC does.
            ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            if (c.frameFieldMode != NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME)
                ctx->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
            ctx->max_b_frames = bFrames(c);
            av_dict_set(&opts, "preset", x26xPreset(params.presetLevel), 0);
            av_dict_set(&opts, "forced-idr", "1", 0);
            if (const char* profile = x264Profile(params))
                av_dict_set(&opts, "profile", profile, 0);
            av_dict_set(&opts, "x264-params", x264Params(params).c_str(), 0);
            break;
        }
        case Codec::Hevc: {
            ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            int depth = 0;
            // HEVC uses the shortened B run from x265Shape; x265Params works out the same shape
            // again for its option string.
            x265Shape(c, &ctx->max_b_frames, &depth);
            av_dict_set(&opts, "preset", x26xPreset(params.presetLevel), 0);
            av_dict_set(&opts, "forced-idr", "1", 0);
            av_dict_set(&opts, "x265-params", x265Params(params).c_str(), 0);
            break;
        }
        case Codec::Av1: {
            // Real-time use without lag: libaom then holds no picture.
            av_dict_set(&opts, "usage", "realtime", 0);
            // Presets from level 6 up get cpu-used 7, the rest 8.
            av_dict_set(&opts, "cpu-used", params.presetLevel >= 6 ? "7" : "8", 0);
            av_dict_set(&opts, "lag-in-frames", "0", 0);
            av_dict_set(&opts, "row-mt", "0", 0);
            uint32_t gop =
                c.gopLength == NVENC_INFINITE_GOPLENGTH ? (1u << 30) : std::max<uint32_t>(c.gopLength, 1);
            ctx->gop_size = static_cast<int>(gop);
            ctx->keyint_min = static_cast<int>(gop);
            if (c.rcParams.rateControlMode == NV_ENC_PARAMS_RC_CONSTQP) {
                ctx->bit_rate = 0;
                // The 0..255 QP is scaled to libaom's 0..63: 255 gives 63 and 128 gives 31; the
                // bit rate is zeroed so crf alone sets quality.
                av_dict_set_int(&opts, "crf", std::min<uint32_t>(c.rcParams.constQP.qpInterP * 63 / 255, 63),
                                0);
            }
            break;
        }
        default:
            break;
    }
    if (params.codec != Codec::Av1) {
        // For x264/x265 an infinite GOP is gop_size -1, and 0 is raised to 1.
        ctx->gop_size = c.gopLength == NVENC_INFINITE_GOPLENGTH
                            ? -1
                            : static_cast<int>(std::max<uint32_t>(c.gopLength, 1));
    }
    int rc = avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(rc, text, sizeof(text));
        *error = std::string(name) + " refused the settings: " + text;
        return nullptr;
    }
    // With AV_CODEC_FLAG_GLOBAL_HEADER the headers sit in extradata and are filtered to parameter
    // sets; AV1 collects them from key packets in receive.
    if (params.codec != Codec::Av1 && ctx->extradata)
        self->_parameterSets =
            parameterSetsOf(ctx->extradata, static_cast<size_t>(ctx->extradata_size), params.codec);
    return self;
}

bool SoftNvEncBackend::send(const uint8_t* base, uint32_t pitch, uint32_t allocHeight,
                            NV_ENC_BUFFER_FORMAT format, int64_t order, bool forceKey, bool topFieldFirst) {
    AVFrame* f = _frame;
    // The frame is reset and gets a fresh buffer on every call, sized to the even-rounded coded
    // size.
    av_frame_unref(f);
    f->format = _ctx->pix_fmt;
    f->width = _ctx->width;
    f->height = _ctx->height;
    if (av_frame_get_buffer(f, 0) < 0)
        return false;
    const int w = static_cast<int>(_params.width);
    const int h = static_cast<int>(_params.height);
    // The chroma plane, or each following 4:4:4 plane, starts pitch * allocHeight bytes after the
    // previous one, not after the visible height.
    const size_t planeBytes = static_cast<size_t>(pitch) * allocHeight;
    // 10-bit formats carry the sample in the high bits of each 16-bit word.
    auto copy16 = [](const uint8_t* src, uint8_t* dst, int n, int step) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(src);
        uint16_t* d = reinterpret_cast<uint16_t*>(dst);
        for (int x = 0; x < n; ++x)
            d[x] = static_cast<uint16_t>(s[x * step] >> 6);
    };
    switch (format) {
        case NV_ENC_BUFFER_FORMAT_NV12:
        case NV_ENC_BUFFER_FORMAT_YUV420_10BIT: {
            bool wide = format == NV_ENC_BUFFER_FORMAT_YUV420_10BIT;
            const int cw = (w + 1) / 2;
            const int ch = (h + 1) / 2;
            for (int y = 0; y < h; ++y) {
                const uint8_t* src = base + static_cast<size_t>(y) * pitch;
                uint8_t* dst = f->data[0] + static_cast<size_t>(y) * f->linesize[0];
                if (wide)
                    copy16(src, dst, w, 1);
                else
                    std::memcpy(dst, src, static_cast<size_t>(w));
            }
            // Semi-planar chroma is split: even bytes (or words) go to U, odd ones to V; odd sizes
            // round up, so width 1921 copies 961 chroma pairs.
            for (int y = 0; y < ch; ++y) {
                const uint8_t* src = base + planeBytes + static_cast<size_t>(y) * pitch;
                uint8_t* u = f->data[1] + static_cast<size_t>(y) * f->linesize[1];
                uint8_t* v = f->data[2] + static_cast<size_t>(y) * f->linesize[2];
                if (wide) {
                    copy16(src, u, cw, 2);
                    copy16(src + 2, v, cw, 2);
                } else {
                    for (int x = 0; x < cw; ++x) {
                        u[x] = src[2 * x];
                        v[x] = src[2 * x + 1];
                    }
                }
            }
            break;
        }
        case NV_ENC_BUFFER_FORMAT_YUV444:
        case NV_ENC_BUFFER_FORMAT_YUV444_10BIT: {
            bool wide = format == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
            for (int plane = 0; plane < 3; ++plane) {
                for (int y = 0; y < h; ++y) {
                    const uint8_t* src = base + planeBytes * plane + static_cast<size_t>(y) * pitch;
                    uint8_t* dst = f->data[plane] + static_cast<size_t>(y) * f->linesize[plane];
                    if (wide)
                        copy16(src, dst, w, 1);
                    else
                        std::memcpy(dst, src, static_cast<size_t>(w));
                }
            }
            break;
        }
        default:
            return false;
    }
    // Only the visible w x h area was copied, so the even padding is filled before the frame is
    // submitted.
    padEdges(f, w, h);
    f->pts = order;
    // A forced key picture is typed I; with forced-idr set in open, x264 and x265 make it an IDR.
    f->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Per-frame interlacing follows the context flag, which open sets only for H.264 in a field or
    // MBAFF mode.
    f->interlaced_frame = (_ctx->flags & AV_CODEC_FLAG_INTERLACED_DCT) ? 1 : 0;
    f->top_field_first = topFieldFirst ? 1 : 0;
    return avcodec_send_frame(_ctx, f) >= 0;
}

// Copies the last visible column, then the last visible row, into the padding; for 1921x1081
// 4:2:0, luma gains one column and one row, while chroma is 961x541 either way and is left as is.
void SoftNvEncBackend::padEdges(AVFrame* f, int w, int h) {
    if (f->width == w && f->height == h)
        return;
    const int bytes = _params.tenBit ? 2 : 1;
    for (int plane = 0; plane < 3; ++plane) {
        const bool sub = plane > 0 && !_params.chroma444;
        const int pw = sub ? (w + 1) / 2 : w;
        const int ph = sub ? (h + 1) / 2 : h;
        const int fw = sub ? (f->width + 1) / 2 : f->width;
        const int fh = sub ? (f->height + 1) / 2 : f->height;
        uint8_t* data = f->data[plane];
        const int stride = f->linesize[plane];
        for (int y = 0; y < ph; ++y)
            for (int x = pw; x < fw; ++x)
                std::memcpy(data + y * stride + x * bytes, data + y * stride + (pw - 1) * bytes, bytes);
        for (int y = ph; y < fh; ++y)
            std::memcpy(data + y * stride, data + (ph - 1) * stride, static_cast<size_t>(fw) * bytes);
    }
}

bool SoftNvEncBackend::flush() {
    int rc = avcodec_send_frame(_ctx, nullptr);
    // A second flush answers AVERROR_EOF and still counts as success.
    return rc >= 0 || rc == AVERROR_EOF;
}

bool SoftNvEncBackend::receive(BackendPacket* packet) {
    int rc = avcodec_receive_packet(_ctx, _packet);
    // Any error, including needing more input or end of stream, reads as no packet available.
    if (rc < 0)
        return false;
    packet->data.assign(_packet->data, _packet->data + _packet->size);
    packet->order = _packet->pts;
    bool key = (_packet->flags & AV_PKT_FLAG_KEY) != 0;
    size_t statsSize = 0;
    const uint8_t* stats = av_packet_get_side_data(_packet, AV_PKT_DATA_QUALITY_STATS, &statsSize);
    int pictType = key ? int(AV_PICTURE_TYPE_I) : int(AV_PICTURE_TYPE_P);
    if (stats && statsSize > 4)
        pictType = stats[4];
    switch (pictType) {
        case AV_PICTURE_TYPE_I:
            packet->type = key ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_I;
            break;
        case AV_PICTURE_TYPE_B:
            packet->type = NV_ENC_PIC_TYPE_B;
            break;
        default:
            // A key P picture starts a refresh wave (recovery point) with periodic intra refresh.
            packet->type = key ? NV_ENC_PIC_TYPE_INTRA_REFRESH : NV_ENC_PIC_TYPE_P;
            break;
    }
    if (_params.codec == Codec::Av1 && key)
        noteAv1SequenceHeader(packet->data.data(), packet->data.size());
    av_packet_unref(_packet);
    return true;
}

bool SoftNvEncBackend::probeParameterSets() {
    // H.264 and HEVC usually have their sets from open and return here; otherwise a twin encoder
    // with the same settings codes one blank picture and its captured sets are copied.
    if (!_parameterSets.empty())
        return true;
    std::string error;
    std::unique_ptr<SoftNvEncBackend> twin = open(_params, &error);
    if (!twin)
        return false;
    const NV_ENC_BUFFER_FORMAT format =
        _params.tenBit ? NV_ENC_BUFFER_FORMAT_YUV420_10BIT : NV_ENC_BUFFER_FORMAT_NV12;
    // The blank buffer has the NV12 layout or its 10-bit form: a luma plane of pitch * height,
    // then interleaved chroma of half the rows, rounded up.
    const uint32_t pitch = _params.width * (_params.tenBit ? 2 : 1);
    std::vector<uint8_t> blank(static_cast<size_t>(pitch) * (_params.height + (_params.height + 1) / 2));
    BackendPacket packet;
    // The picture is forced to a key frame so an AV1 twin emits a sequence header; all packets are
    // then drained and dropped.
    if (!twin->send(blank.data(), pitch, _params.height, format, 0, true, true) || !twin->flush())
        return false;
    while (twin->receive(&packet)) {
    }
    _parameterSets = twin->_parameterSets;
    return !_parameterSets.empty();
}

void SoftNvEncBackend::noteAv1SequenceHeader(const uint8_t* data, size_t size) {
    // Walks the OBUs of a temporal unit (each with a size field) and keeps the sequence header.
    size_t i = 0;
    while (i < size) {
        // OBU header: type in bits 6..3, extension flag in bit 2, size-field flag in bit 1.
        uint8_t header = data[i];
        int type = (header >> 3) & 0xf;
        bool hasExtension = (header & 0x4) != 0;
        bool hasSize = (header & 0x2) != 0;
        size_t at = i + 1 + (hasExtension ? 1 : 0);
        // Parsing stops at an OBU without a size field, since its length cannot be known.
        if (!hasSize || at > size)
            return;
        uint64_t len = 0;
        int shift = 0;
        // The size is LEB128: seven bits per byte, least significant first, the high bit marking
        // continuation; reading ends after at most nine bytes.
        while (at < size) {
            uint8_t b = data[at++];
            len |= static_cast<uint64_t>(b & 0x7f) << shift;
            shift += 7;
            if (!(b & 0x80) || shift > 56)
                break;
        }
        if (at + len > size)
            return;
        // Type 1 is the sequence header; the kept bytes include its OBU header and size field, so
        // they form a whole OBU.
        if (type == 1) {
            _parameterSets.assign(data + i, data + at + len);
            return;
        }
        i = at + len;
    }
}

}  // namespace softnvenc
