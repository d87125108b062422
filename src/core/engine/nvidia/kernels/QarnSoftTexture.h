// CPU stand-ins for the texture unit, used by the CPU launchers. They follow the hardware's rules for
// unnormalised coordinates: a coordinate c falls in texel floor(c), whose centre is at floor(c) + 0.5;
// linear filtering blends the texels around c - 0.5 with weights held in fixed point with 8 fractional
// bits; coordinates outside the texture clamp to the edge texel. Linear textures read as normalised
// floats (v / max), point textures return the raw element.
#pragma once

#include <cmath>

#include "QarnKernelCommon.h"

namespace qarn_kernel {

// Where a linear read at coordinate c falls along one axis of `size` texels: the two texels it blends
// (already clamped to the edge) and the weight of the second, in the texture unit's fixed point.
struct QarnLinearTap {
    int i0, i1;
    float w;
};

// Far-away coordinates clamp anyway; keep the conversion to int defined.
inline int qarnTexelFloor(float c) {
    const float f = std::floor(c);
    if (!(f > -1.0e9f)) {
        return -1;
    }
    if (f > 1.0e9f) {
        return 1000000000;
    }
    return static_cast<int>(f);
}

inline int qarnClampTexel(int i, int size) {
    return i < 0 ? 0 : (i >= size ? size - 1 : i);
}

// The texel a point read at coordinate c takes along one axis of `size` texels.
inline int qarnPointTexel(float c, int size) {
    return qarnClampTexel(qarnTexelFloor(c), size);
}

// The texture unit keeps the blend weight as a 9-bit fixed-point number with 8 fractional bits.
inline float qarnQuantizeWeight(float frac) {
    return std::floor(frac * 256.0f + 0.5f) / 256.0f;
}

inline QarnLinearTap qarnLinearTap(float c, int size) {
    const float cb = c - 0.5f;
    const int i = qarnTexelFloor(cb);
    return {qarnClampTexel(i, size), qarnClampTexel(i + 1, size), qarnQuantizeWeight(cb - std::floor(cb))};
}

inline float qarnLerp(float t0, float t1, float w) {
    return (1.0f - w) * t0 + w * t1;
}

// A normalised-float read of one element.
template <typename T>
inline float qarnNormalised(T v) {
    return v / QarnSampleMax<T>::value;
}

template <typename T, int Channels>
class QarnSoftTexture {
public:
    explicit QarnSoftTexture(const QarnTextureShape& shape) : _shape(shape) {}

    T texel(int x, int y, int channel) const {
        return element(qarnClampTexel(x, _shape.width), qarnClampTexel(y, _shape.height), channel);
    }

    T point(float x, float y, int channel) const {
        return element(qarnPointTexel(x, _shape.width), qarnPointTexel(y, _shape.height), channel);
    }

    float linear(float x, float y, int channel) const {
        const QarnLinearTap tx = qarnLinearTap(x, _shape.width);
        const QarnLinearTap ty = qarnLinearTap(y, _shape.height);
        const float t00 = qarnNormalised(element(tx.i0, ty.i0, channel));
        const float t10 = qarnNormalised(element(tx.i1, ty.i0, channel));
        const float t01 = qarnNormalised(element(tx.i0, ty.i1, channel));
        const float t11 = qarnNormalised(element(tx.i1, ty.i1, channel));
        return qarnLerp(qarnLerp(t00, t10, tx.w), qarnLerp(t01, t11, tx.w), ty.w);
    }

private:
    T element(int x, int y, int channel) const {
        return qarnRow<T>(_shape.base, _shape.pitch, y)[x * Channels + channel];
    }

    QarnTextureShape _shape;
};

// Linear filtering, normalised float reads, one channel.
template <typename T>
struct QarnSoftLinearTexture {
    QarnSoftTexture<T, 1> tex;
    float operator()(float x, float y) const { return tex.linear(x, y, 0); }
};

// Linear filtering, normalised float reads, two interleaved channels.
template <typename T>
struct QarnSoftLinearTexture2 {
    QarnSoftTexture<T, 2> tex;
    QarnFloat2 operator()(float x, float y) const { return {tex.linear(x, y, 0), tex.linear(x, y, 1)}; }
};

// Point filtering, element reads, one channel.
template <typename T>
struct QarnSoftPointTexture {
    QarnSoftTexture<T, 1> tex;
    T operator()(float x, float y) const { return tex.point(x, y, 0); }
};

// Point filtering, element reads, two interleaved channels.
template <typename T>
struct QarnSoftPointTexture2 {
    QarnSoftTexture<T, 2> tex;
    QarnPair<T> operator()(float x, float y) const { return {tex.point(x, y, 0), tex.point(x, y, 1)}; }
};

// Runs a kernel's per-thread function once for every thread of the grid (global x, y, z).
template <typename Thread>
void qarnRunGrid(const QarnGridDim& grid, const QarnGridDim& block, Thread&& thread) {
    const int nx = static_cast<int>(grid.x * block.x);
    const int ny = static_cast<int>(grid.y * block.y);
    const int nz = static_cast<int>(grid.z * block.z);
    for (int z = 0; z < nz; ++z) {
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x) {
                thread(x, y, z);
            }
        }
    }
}

}  // namespace qarn_kernel
