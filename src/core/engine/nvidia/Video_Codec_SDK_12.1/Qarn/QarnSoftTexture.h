// CPU stand-ins for the texture unit, used by the CPU launchers. They follow the hardware's rules for
// unnormalised coordinates: a coordinate c falls in texel floor(c), whose centre is at floor(c) + 0.5;
// linear filtering blends the texels around c - 0.5 with weights held in fixed point with 8 fractional
// bits; coordinates outside the texture clamp to the edge texel. Linear textures read as normalised
// floats (v / max), point textures return the raw element.
#pragma once

#include <cmath>

#include "QarnKernelCommon.h"

namespace qarn_kernel {

template <typename T, int Channels>
class QarnSoftTexture {
public:
    explicit QarnSoftTexture(const QarnTextureShape& shape) : _shape(shape) {}

    T texel(int x, int y, int channel) const {
        x = x < 0 ? 0 : (x >= _shape.width ? _shape.width - 1 : x);
        y = y < 0 ? 0 : (y >= _shape.height ? _shape.height - 1 : y);
        return qarnRow<T>(_shape.base, _shape.pitch, y)[x * Channels + channel];
    }

    T point(float x, float y, int channel) const { return texel(floorIndex(x), floorIndex(y), channel); }

    float linear(float x, float y, int channel) const {
        const float xb = x - 0.5f;
        const float yb = y - 0.5f;
        const float fxb = std::floor(xb);
        const float fyb = std::floor(yb);
        const int i = floorIndex(xb);
        const int j = floorIndex(yb);
        const float a = quantizeWeight(xb - fxb);
        const float b = quantizeWeight(yb - fyb);
        const float maxValue = QarnSampleMax<T>::value;
        const float t00 = texel(i, j, channel) / maxValue;
        const float t10 = texel(i + 1, j, channel) / maxValue;
        const float t01 = texel(i, j + 1, channel) / maxValue;
        const float t11 = texel(i + 1, j + 1, channel) / maxValue;
        return (1.0f - b) * ((1.0f - a) * t00 + a * t10) + b * ((1.0f - a) * t01 + a * t11);
    }

private:
    // Far-away coordinates clamp anyway; keep the conversion to int defined.
    static int floorIndex(float c) {
        const float f = std::floor(c);
        if (!(f > -1.0e9f)) {
            return -1;
        }
        if (f > 1.0e9f) {
            return 1000000000;
        }
        return static_cast<int>(f);
    }

    // The texture unit keeps the blend weight as a 9-bit fixed-point number with 8 fractional bits.
    static float quantizeWeight(float frac) { return std::floor(frac * 256.0f + 0.5f) / 256.0f; }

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
void qarnRunGrid(const QarnDim& grid, const QarnDim& block, Thread&& thread) {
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
