/*
 * Writes one decoded picture into an NVDEC-style output surface. convert first finds the start
 * pointer and line step of each source plane for the chosen area and, when a field is asked for,
 * takes every second line starting at that field. When the picture is not already planar at the
 * target size and layout, swscale converts it into a scratch image. That image is reused while the
 * target format and size stay the same. Luma and chroma are then packed row by row into the
 * surface: chroma is interleaved for NV12/P016 or kept as separate planes for 4:4:4, and samples
 * are shifted to 8 or 16 bits.
 */
#include "SoftFrameConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace {

bool is444(cudaVideoSurfaceFormat f) {
    return f == cudaVideoSurfaceFormat_YUV444 || f == cudaVideoSurfaceFormat_YUV444_16Bit;
}

// Planar format with the surface's chroma layout at the source's bit depth.
AVPixelFormat intermediateFormat(cudaVideoSurfaceFormat f, int depth) {
    bool full = is444(f);
    if (depth <= 8)
        return full ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    if (depth <= 10)
        return full ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV420P10LE;
    if (depth <= 12)
        return full ? AV_PIX_FMT_YUV444P12LE : AV_PIX_FMT_YUV420P12LE;
    return full ? AV_PIX_FMT_YUV444P16LE : AV_PIX_FMT_YUV420P16LE;
}

inline unsigned sample(const uint8_t* row, int x, bool wide) {
    return wide ? reinterpret_cast<const uint16_t*>(row)[x] : row[x];
}

inline void store(uint8_t* row, size_t x, unsigned v, bool wide) {
    if (wide)
        reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(v);
    else
        row[x] = static_cast<uint8_t>(v);
}

// Moves a sample of `from` bits to `to` bits the way the decoder's output does: most significant bits
// kept, low bits zero.
inline unsigned rescale(unsigned v, int from, int to) {
    // For example, 10-bit 1023 packed into a 16-bit surface becomes 1023 << 6 = 65472. A 10-bit
    // sample packed into NV12 loses its two low bits.
    return to >= from ? v << (to - from) : v >> (from - to);
}

}  // namespace

SoftFrameConverter::~SoftFrameConverter() {
    sws_freeContext(_sws);
    // av_image_alloc places all planes in one buffer starting at _scratch[0], so freeing that
    // pointer frees every plane.
    av_freep(&_scratch[0]);
}

unsigned SoftFrameConverter::bytesPerSample(cudaVideoSurfaceFormat format) {
    // Only P016 and YUV444_16Bit use two bytes per sample; NV12 and YUV444 use one.
    return (format == cudaVideoSurfaceFormat_P016 || format == cudaVideoSurfaceFormat_YUV444_16Bit) ? 2 : 1;
}

size_t SoftFrameConverter::surfaceRows(cudaVideoSurfaceFormat format, unsigned height) {
    // For example, height 1080 gives 1080 + 540 = 1620 rows for NV12/P016 and 3240 for 4:4:4. An
    // odd height of 5 gives 5 + 3 = 8.
    return is444(format) ? 3 * static_cast<size_t>(height) : height + (height + 1) / 2;
}

bool SoftFrameConverter::convert(const AVFrame* frame, Rect source, int field, cudaVideoSurfaceFormat format,
                                 unsigned width, unsigned height, uint8_t* dst, size_t pitch) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    // RGB and bit-packed formats are refused; only planar or semi-planar YUV and gray are read.
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_RGB) || (desc->flags & AV_PIX_FMT_FLAG_BITSTREAM))
        return false;
    const int depth = desc->comp[0].depth;
    const AVPixelFormat mid = intermediateFormat(format, depth);

    // Source planes for the area (and field): start pointers and line steps.
    const int planes = desc->nb_components >= 3 ? 3 : 1;
    const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
    int srcStride[4] = {0, 0, 0, 0};
    int srcW = source.right - source.left;
    int srcH = source.bottom - source.top;
    // A field has half the area's rows. For example, a 1080-row area gives 540.
    if (field >= 0)
        srcH /= 2;
    if (srcW <= 0 || srcH <= 0)
        return false;
    const int bps = depth > 8 ? 2 : 1;
    for (int p = 0; p < planes; ++p) {
        int sx = p ? desc->log2_chroma_w : 0;
        int sy = p ? desc->log2_chroma_h : 0;
        int plane = desc->comp[p].plane;
        int x = source.left >> sx;
        int y = source.top >> sy;
        int step = frame->linesize[plane];
        if (field >= 0) {
            y += field;
            step *= 2;
        }
        src[p] = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane] + x * bps;
        srcStride[p] = step;
    }

    // A field is brought to half the target height and then shown line-doubled.
    const unsigned midHeight = field >= 0 ? (height + 1) / 2 : height;
    const uint8_t* in[3] = {src[0], src[1], src[2]};
    int inStride[3] = {srcStride[0], srcStride[1], srcStride[2]};
    // swscale is skipped only when the frame is already three-plane in the intermediate format at
    // exactly the needed size; monochrome sources always go through it.
    bool sameLayout = frame->format == mid && planes == 3;
    if (!sameLayout || srcW != static_cast<int>(width) || srcH != static_cast<int>(midHeight)) {
        // The scratch image is reallocated only when format or target size change.
        if (_scratchFormat != mid || _scratchWidth != width || _scratchHeight != height) {
            av_freep(&_scratch[0]);
            if (av_image_alloc(_scratch, _scratchLinesize, static_cast<int>(width), static_cast<int>(height),
                               mid, 64) < 0)
                return false;
            _scratchFormat = mid;
            _scratchWidth = width;
            _scratchHeight = height;
        }
        // sws_getCachedContext returns the existing context when its parameters match and replaces
        // it otherwise.
        _sws = sws_getCachedContext(_sws, srcW, srcH, static_cast<AVPixelFormat>(frame->format),
                                    static_cast<int>(width), static_cast<int>(height), mid, SWS_BILINEAR,
                                    nullptr, nullptr, nullptr);
        if (!_sws)
            return false;
        sws_scale(_sws, src, srcStride, 0, srcH, _scratch, _scratchLinesize);
        for (int p = 0; p < 3; ++p) {
            in[p] = _scratch[p];
            inStride[p] = _scratchLinesize[p];
        }
    }

    // Pack into the surface.
    const bool inWide = depth > 8;
    const int outBits = bytesPerSample(format) == 2 ? 16 : 8;
    const bool outWide = outBits == 16;
    const unsigned lumaRows = midHeight;
    const unsigned chromaRows = is444(format) ? midHeight : (midHeight + 1) / 2;
    // Maps a surface row to a source row. With a field, each source row serves two surface rows;
    // the result is clamped to the last row there is.
    auto srcRow = [&](unsigned y, unsigned rows) { return std::min(field >= 0 ? y / 2 : y, rows - 1); };
    for (unsigned y = 0; y < height; ++y) {
        const uint8_t* s = in[0] + static_cast<ptrdiff_t>(srcRow(y, lumaRows)) * inStride[0];
        uint8_t* d = dst + y * pitch;
        for (unsigned x = 0; x < width; ++x)
            store(d, x, rescale(sample(s, static_cast<int>(x), inWide), depth, outBits), outWide);
    }
    if (is444(format)) {
        for (int p = 1; p < 3; ++p) {
            for (unsigned y = 0; y < height; ++y) {
                const uint8_t* s = in[p] + static_cast<ptrdiff_t>(srcRow(y, chromaRows)) * inStride[p];
                // Each 4:4:4 chroma plane starts at row p * height of the surface, matching
                // surfaceRows.
                uint8_t* d = dst + (static_cast<size_t>(p) * height + y) * pitch;
                for (unsigned x = 0; x < width; ++x)
                    store(d, x, rescale(sample(s, static_cast<int>(x), inWide), depth, outBits), outWide);
            }
        }
    } else {
        // NV12/P016 chroma holds half-width, half-height rows, rounded up. Each row alternates U
        // and V samples, starting at surface row height.
        unsigned cw = (width + 1) / 2, ch = (height + 1) / 2;
        for (unsigned y = 0; y < ch; ++y) {
            const uint8_t* u = in[1] + static_cast<ptrdiff_t>(srcRow(y, chromaRows)) * inStride[1];
            const uint8_t* v = in[2] + static_cast<ptrdiff_t>(srcRow(y, chromaRows)) * inStride[2];
            uint8_t* d = dst + (height + y) * pitch;
            for (unsigned x = 0; x < cw; ++x) {
                store(d, 2 * x, rescale(sample(u, static_cast<int>(x), inWide), depth, outBits), outWide);
                store(d, 2 * x + 1, rescale(sample(v, static_cast<int>(x), inWide), depth, outBits), outWide);
            }
        }
    }
    return true;
}
