/*
 * Builds the sequence description a parser hands to its client, from a libavcodec context plus a
 * look at the raw bitstream. progressiveFlag splits the data at 00 00 01 start codes. For H.264 it
 * parses the first sequence parameter set up to frame_mbs_only_flag; for MPEG-2 it reads
 * progressive_sequence from the sequence extension. It returns 0 or 1, or -1 when neither is found
 * or for other codecs. build fills CUVIDEOFORMATEX from the context, using the progressive choice
 * the caller made.
 */
#include "SoftSequenceInfo.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

// Exp-Golomb reader over an RBSP (emulation prevention bytes removed).
class BitReader {
public:
    // Reading past the end yields zero bits but still advances the position, so a parse can run to
    // its end and check ok() once.
    explicit BitReader(std::vector<uint8_t> data) : _data(std::move(data)) {}
    bool ok() const { return _pos <= _data.size() * 8; }
    unsigned bit() {
        if (_pos >= _data.size() * 8) {
            ++_pos;
            return 0;
        }
        unsigned b = (_data[_pos / 8] >> (7 - _pos % 8)) & 1;
        ++_pos;
        return b;
    }
    unsigned bits(int n) {
        unsigned v = 0;
        while (n--)
            v = (v << 1) | bit();
        return v;
    }
    // Counts leading zero bits, then reads that many bits: value = 2^zeros − 1 + suffix. For
    // example, 00111 has two zeros and suffix 3, giving 6.
    unsigned ue() {
        int zeros = 0;
        while (bit() == 0 && zeros < 32 && ok())
            ++zeros;
        return ((1u << zeros) - 1) + bits(zeros);
    }
    int se() {
        unsigned v = ue();
        // Maps ue values to signed ones: 1→1, 2→−1, 3→2, 4→−2.
        return (v & 1) ? static_cast<int>((v + 1) / 2) : -static_cast<int>(v / 2);
    }

private:
    std::vector<uint8_t> _data;
    size_t _pos = 0;
};

// Drops a 0x03 that follows two zero bytes and restarts the zero count. For example, 00 00 03 01
// becomes 00 00 01.
std::vector<uint8_t> unescape(const uint8_t* p, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

// Calls f(payload, size) for every start-code-delimited unit.
template <typename F>
void forEachUnit(const uint8_t* data, size_t size, F f) {
    size_t i = 0;
    auto next = [&](size_t from) {
        for (size_t k = from; k + 2 < size; ++k) {
            if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1)
                return k;
        }
        return size;
    };
    i = next(0);
    while (i < size) {
        size_t start = i + 3;
        size_t end = next(start);
        size_t len = end - start;
        while (len > 0 && data[start + len - 1] == 0)
            --len;  // trailing zero bytes belong to the next start code
        if (!f(data + start, len))
            return;
        i = end;
    }
}

// frame_mbs_only_flag of an H.264 sequence parameter set; -1 when unreadable.
int h264FrameMbsOnly(const uint8_t* nal, size_t size) {
    // The first byte is the NAL header and is skipped; fewer than four bytes cannot hold the
    // needed fields.
    if (size < 4)
        return -1;
    BitReader r(unescape(nal + 1, size - 1));
    unsigned profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    // Only these profiles carry chroma_format_idc, bit depths and scaling lists in the SPS; other
    // profiles go straight to log2_max_frame_num.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
        unsigned chroma = r.ue();
        if (chroma == 3)
            r.bit();
        r.ue();
        r.ue();
        r.bit();
        if (r.bit()) {  // seq_scaling_matrix_present_flag
            // Scaling lists are skipped rather than stored. The first six have 16 entries and the
            // rest 64, with 12 lists for chroma format 3 and 8 otherwise. A list ends early once
            // next becomes 0.
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                if (!r.bit())
                    continue;
                int count = i < 6 ? 16 : 64, last = 8, next = 8;
                for (int j = 0; j < count; ++j) {
                    if (next != 0)
                        next = (last + r.se() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    unsigned pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.bit();
        r.se();
        r.se();
        unsigned n = r.ue();
        // The cycle length is capped at 256 reads, so a corrupt count cannot run the loop for
        // long.
        for (unsigned i = 0; i < n && i < 256; ++i)
            r.se();
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    r.ue();   // pic_width_in_mbs_minus1
    r.ue();   // pic_height_in_map_units_minus1
    int flag = static_cast<int>(r.bit());
    // Runs past the end are caught here, so a truncated SPS gives −1 instead of a zero bit read
    // from padding.
    return r.ok() ? flag : -1;
}

}  // namespace

int SoftSequenceInfo::progressiveFlag(cudaVideoCodec codec, const uint8_t* data, size_t size) {
    int result = -1;
    if (codec == cudaVideoCodec_H264 || codec == cudaVideoCodec_H264_SVC ||
        codec == cudaVideoCodec_H264_MVC) {
        forEachUnit(data, size, [&](const uint8_t* nal, size_t len) {
            // The first unit with NAL type 7 decides the answer, even when it is unreadable and
            // yields −1.
            if (len > 0 && (nal[0] & 0x1f) == 7) {
                result = h264FrameMbsOnly(nal, len);
                return false;
            }
            return true;
        });
    } else if (codec == cudaVideoCodec_MPEG2) {
        forEachUnit(data, size, [&](const uint8_t* unit, size_t len) {
            // sequence_extension: start code 0xB5, extension id 1, progressive_sequence after profile/level
            if (len >= 3 && unit[0] == 0xB5 && (unit[1] >> 4) == 1) {
                result = (unit[2] >> 3) & 1;
                return false;
            }
            return true;
        });
    }
    return result;
}

bool SoftSequenceInfo::build(cudaVideoCodec codec, const AVCodecContext* avctx, bool progressive,
                             CUVIDEOFORMATEX* out) {
    // Fails before writing *out when the decoder has not yet produced a pixel format or a positive
    // size.
    if (avctx->pix_fmt == AV_PIX_FMT_NONE || avctx->width <= 0 || avctx->height <= 0)
        return false;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(avctx->pix_fmt);
    if (!desc)
        return false;
    // Zeroing leaves fields not set below at 0, including the frame rate when it is unknown and
    // the AV1 header fields for other codecs.
    std::memset(out, 0, sizeof(*out));
    CUVIDEOFORMAT& f = out->format;
    f.codec = codec;
    if (avctx->framerate.num > 0 && avctx->framerate.den > 0) {
        f.frame_rate.numerator = static_cast<unsigned>(avctx->framerate.num);
        f.frame_rate.denominator = static_cast<unsigned>(avctx->framerate.den);
    }
    f.progressive_sequence = progressive ? 1 : 0;
    // Depth comes from the first component, and chroma is given the same depth.
    f.bit_depth_luma_minus8 = static_cast<unsigned char>(desc->comp[0].depth - 8);
    f.bit_depth_chroma_minus8 = f.bit_depth_luma_minus8;
    // The coded size falls back to the display size when the context has none.
    f.coded_width = static_cast<unsigned>(avctx->coded_width > 0 ? avctx->coded_width : avctx->width);
    f.coded_height = static_cast<unsigned>(avctx->coded_height > 0 ? avctx->coded_height : avctx->height);
    f.display_area.left = 0;
    f.display_area.top = 0;
    f.display_area.right = avctx->width;
    f.display_area.bottom = avctx->height;
    // For example, halved width and height give 4:2:0; halved width only gives 4:2:2; fewer than
    // three components give monochrome.
    if (desc->nb_components < 3)
        f.chroma_format = cudaVideoChromaFormat_Monochrome;
    else if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1)
        f.chroma_format = cudaVideoChromaFormat_420;
    else if (desc->log2_chroma_w == 1)
        f.chroma_format = cudaVideoChromaFormat_422;
    else
        f.chroma_format = cudaVideoChromaFormat_444;
    // Unknown bitrates and those that do not fit in 32 bits are reported as 0.
    f.bitrate =
        avctx->bit_rate > 0 && avctx->bit_rate < 0xffffffffLL ? static_cast<unsigned>(avctx->bit_rate) : 0;

    // Surfaces the decoder needs: every reference plus the pictures waiting for display and the current one.
    int refs = avctx->refs > 0 ? avctx->refs : 1;
    int surfaces;
    switch (codec) {
        case cudaVideoCodec_VP9:
        case cudaVideoCodec_AV1:
            surfaces = 9;
            break;
        case cudaVideoCodec_MPEG1:
        case cudaVideoCodec_MPEG2:
        case cudaVideoCodec_MPEG4:
        case cudaVideoCodec_VC1:
            surfaces = 3;
            break;
        case cudaVideoCodec_JPEG:
            surfaces = 1;
            break;
        default:
            // For example, refs = 4 and has_b_frames = 2 give 6 surfaces. The result is capped at
            // 32 below, so it fits the unsigned char field.
            surfaces = std::max(refs, avctx->has_b_frames) + 2;
            break;
    }
    f.min_num_decode_surfaces = static_cast<unsigned char>(std::min(surfaces, 32));

    // The aspect ratio is width·sar.num : height·sar.den, reduced by their gcd. For example,
    // 720×576 with SAR 16:15 gives 11520:8640, then 4:3. Both sizes are positive, so the gcd is
    // never zero.
    int64_t darX = avctx->width, darY = avctx->height;
    if (avctx->sample_aspect_ratio.num > 0 && avctx->sample_aspect_ratio.den > 0) {
        darX *= avctx->sample_aspect_ratio.num;
        darY *= avctx->sample_aspect_ratio.den;
    }
    int64_t g = std::gcd(darX, darY);
    f.display_aspect_ratio.x = static_cast<int>(darX / g);
    f.display_aspect_ratio.y = static_cast<int>(darY / g);

    f.video_signal_description.video_format = 5;  // unspecified
    f.video_signal_description.video_full_range_flag = avctx->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    // libavcodec's color enum values are passed through as plain numbers.
    f.video_signal_description.color_primaries = static_cast<unsigned char>(avctx->color_primaries);
    f.video_signal_description.transfer_characteristics = static_cast<unsigned char>(avctx->color_trc);
    f.video_signal_description.matrix_coefficients = static_cast<unsigned char>(avctx->colorspace);

    if (codec == cudaVideoCodec_AV1) {
        // For AV1, the header length is the size of CUVIDAV1SEQHDR, and the maximum size is the
        // coded size.
        f.seqhdr_data_length = sizeof(CUVIDAV1SEQHDR);
        out->av1.max_width = f.coded_width;
        out->av1.max_height = f.coded_height;
    }
    return true;
}
