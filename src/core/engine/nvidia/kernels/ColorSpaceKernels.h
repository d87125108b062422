// Per-thread arithmetic of the colour-matrix conversions between YUV (NV12, P016, YUV444, YUV444P16)
// and RGB, packed (8 or 16 bits per channel) or planar (8 bits). The matrix comes from the caller
// (device constant memory on the GPU). YUV samples are brought to the matrix's range by bit shifts
// (a 16-bit sample holds its value in the high bits), RGB by full-range scaling; results are clamped
// and rounded to nearest.
#pragma once

#include "ColorMatrix.h"
#include "QarnKernelCommon.h"

namespace qarn_kernel {

struct BGRA32 {
    uint8_t b, g, r, a;
    typedef uint8_t Channel;
    static constexpr bool kRgbPlanes = false;
};
struct RGBA32 {
    uint8_t r, g, b, a;
    typedef uint8_t Channel;
    static constexpr bool kRgbPlanes = true;
};
struct BGRA64 {
    uint16_t b, g, r, a;
    typedef uint16_t Channel;
    static constexpr bool kRgbPlanes = false;
};
struct RGBA64 {
    uint16_t r, g, b, a;
    typedef uint16_t Channel;
    static constexpr bool kRgbPlanes = true;
};

struct ColorConvertParams {
    const uint8_t* dpSrc;
    int nSrcPitch;
    uint8_t* dpDst;
    int nDstPitch;
    int nWidth;
    int nHeight;
    float black;      // video black in the matrix's range
    float mid;        // chroma zero in the matrix's range
    float rangeMax;   // 255 or 65535: the matrix's range
    float rangeBits;  // 8 or 16
};

inline ColorConvertParams qarnMakeColorConvertParams(const uint8_t* dpSrc, int nSrcPitch, uint8_t* dpDst,
                                                     int nDstPitch, int nWidth, int nHeight, int iMatrix) {
    const QarnColorConstants c = qarnColorConstants(iMatrix);
    const bool wide = c.max > 255;
    return {dpSrc,
            nSrcPitch,
            dpDst,
            nDstPitch,
            nWidth,
            nHeight,
            static_cast<float>(c.black),
            wide ? 32768.0f : 128.0f,
            static_cast<float>(c.max),
            wide ? 16.0f : 8.0f};
}

inline QarnGridDim qarnColorBlock() {
    return {32, 8, 1};
}
inline QarnGridDim qarnYuvToColorGrid(const ColorConvertParams& p) {
    return {static_cast<unsigned>(qarnDivUp(p.nWidth, 32)), static_cast<unsigned>(qarnDivUp(p.nHeight, 8)),
            1};
}
// RGB to 4:2:0: one thread per 2 x 2 block.
inline QarnGridDim qarnColorToYuv420Grid(const ColorConvertParams& p) {
    return {static_cast<unsigned>(qarnDivUp(p.nWidth / 2, 32)),
            static_cast<unsigned>(qarnDivUp(p.nHeight / 2, 8)), 1};
}

// Sample value of type T moved to a range of rangeBits bits.
template <typename T>
QARN_HD float qarnToRange(T v, float rangeBits) {
    const float bits = sizeof(T) == 1 ? 8.0f : 16.0f;
    return bits == rangeBits ? static_cast<float>(v) : (bits < rangeBits ? v * 256.0f : v / 256.0f);
}

// 4:2:0 semi-planar source (NV12 / P016): chroma pair of the 2 x 2 block.
template <typename T>
struct QarnYuv420Source {
    typedef T Sample;
    QARN_HD void read(const ColorConvertParams& p, int x, int y, T& Y, T& U, T& V) const {
        Y = qarnRow<T>(p.dpSrc, p.nSrcPitch, y)[x];
        const T* uv = qarnRow<T>(p.dpSrc, p.nSrcPitch, p.nHeight + y / 2);
        U = uv[x & ~1];
        V = uv[(x & ~1) + 1];
    }
};

// Planar 4:4:4 source (YUV444 / YUV444P16).
template <typename T>
struct QarnYuv444Source {
    typedef T Sample;
    QARN_HD void read(const ColorConvertParams& p, int x, int y, T& Y, T& U, T& V) const {
        Y = qarnRow<T>(p.dpSrc, p.nSrcPitch, y)[x];
        U = qarnRow<T>(p.dpSrc, p.nSrcPitch, p.nHeight + y)[x];
        V = qarnRow<T>(p.dpSrc, p.nSrcPitch, 2 * p.nHeight + y)[x];
    }
};

// Clamp to the matrix's range, then scale to the channel's full range and round.
template <typename Channel>
QARN_HD Channel qarnToChannel(float v, float rangeMax) {
    const float channelMax = sizeof(Channel) == 1 ? 255.0f : 65535.0f;
    v = v < 0.0f ? 0.0f : (v > rangeMax ? rangeMax : v);
    return static_cast<Channel>(v * (channelMax / rangeMax) + 0.5f);
}

template <typename Source>
QARN_HD void qarnYuvToRgb(const ColorConvertParams& p, const Source& src, const float (*mat)[3], int x, int y,
                          float rgb[3]) {
    typename Source::Sample Y, U, V;
    src.read(p, x, y, Y, U, V);
    const float yy = qarnToRange(Y, p.rangeBits) - p.black;
    const float u = qarnToRange(U, p.rangeBits) - p.mid;
    const float v = qarnToRange(V, p.rangeBits) - p.mid;
    for (int i = 0; i < 3; ++i) {
        rgb[i] = mat[i][0] * yy + mat[i][1] * u + mat[i][2] * v;
    }
}

// Packed output, one thread per pixel, alpha opaque.
template <typename Color, typename Source>
QARN_HD void YuvToColorThread(const ColorConvertParams& p, const Source& src, const float (*mat)[3], int x,
                              int y) {
    if (x >= p.nWidth || y >= p.nHeight) {
        return;
    }
    float rgb[3];
    qarnYuvToRgb(p, src, mat, x, y, rgb);
    typedef typename Color::Channel Channel;
    Color c;
    c.r = qarnToChannel<Channel>(rgb[0], p.rangeMax);
    c.g = qarnToChannel<Channel>(rgb[1], p.rangeMax);
    c.b = qarnToChannel<Channel>(rgb[2], p.rangeMax);
    c.a = static_cast<Channel>(sizeof(Channel) == 1 ? 0xFF : 0xFFFF);
    qarnRow<Color>(p.dpDst, p.nDstPitch, y)[x] = c;
}

// Planar 8-bit output: three planes of nHeight rows, B, G, R for the BGRA order and R, G, B for RGBA.
template <typename Color, typename Source>
QARN_HD void YuvToColorPlanarThread(const ColorConvertParams& p, const Source& src, const float (*mat)[3],
                                    int x, int y) {
    if (x >= p.nWidth || y >= p.nHeight) {
        return;
    }
    float rgb[3];
    qarnYuvToRgb(p, src, mat, x, y, rgb);
    for (int plane = 0; plane < 3; ++plane) {
        const float v = rgb[Color::kRgbPlanes ? plane : 2 - plane];
        qarnRow<uint8_t>(p.dpDst, p.nDstPitch, plane * p.nHeight + y)[x] =
            qarnToChannel<uint8_t>(v, p.rangeMax);
    }
}

// Packed 16-bit RGB to P016, one thread per 2 x 2 block; chroma from the block's mean colour.
template <typename Color>
QARN_HD void Color64ToP016Thread(const ColorConvertParams& p, const float (*mat)[3], int x, int y) {
    if (x >= p.nWidth / 2 || y >= p.nHeight / 2) {
        return;
    }
    const float toRange = p.rangeMax / 65535.0f;
    const float fromRange = 65536.0f / (p.rangeMax + 1.0f);
    float mean[3] = {0.0f, 0.0f, 0.0f};
    for (int j = 0; j < 2; ++j) {
        const Color* in = qarnRow<Color>(p.dpSrc, p.nSrcPitch, 2 * y + j);
        uint16_t* out = qarnRow<uint16_t>(p.dpDst, p.nDstPitch, 2 * y + j);
        for (int i = 0; i < 2; ++i) {
            const Color c = in[2 * x + i];
            const float rgb[3] = {c.r * toRange, c.g * toRange, c.b * toRange};
            const float luma = mat[0][0] * rgb[0] + mat[0][1] * rgb[1] + mat[0][2] * rgb[2] + p.black;
            out[2 * x + i] = qarnToChannel<uint16_t>(luma * fromRange, 65535.0f);
            for (int k = 0; k < 3; ++k) {
                mean[k] += rgb[k] * 0.25f;
            }
        }
    }
    uint16_t* uv = qarnRow<uint16_t>(p.dpDst, p.nDstPitch, p.nHeight + y);
    for (int k = 1; k < 3; ++k) {
        const float c = mat[k][0] * mean[0] + mat[k][1] * mean[1] + mat[k][2] * mean[2] + p.mid;
        uv[2 * x + k - 1] = qarnToChannel<uint16_t>(c * fromRange, 65535.0f);
    }
}

}  // namespace qarn_kernel
