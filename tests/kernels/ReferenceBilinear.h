// A plain reference of the texture unit's bilinear read, written per plane in double precision, to
// check the launchers against something that shares none of their code.
#pragma once

#include <algorithm>
#include <cmath>

#include "KernelTestImage.h"

namespace kernel_test {

struct PlaneView {
    const PitchedImage* img;
    int firstRow;  // row of the image where the plane starts
    int width;     // texels per row
    int height;    // rows
    int channels;  // interleaved channels per texel
};

template <typename T>
double texelAt(const PlaneView& v, int x, int y, int channel) {
    x = std::min(std::max(x, 0), v.width - 1);
    y = std::min(std::max(y, 0), v.height - 1);
    return v.img->at<T>(x * v.channels + channel, v.firstRow + y);
}

// Value in sample units (0..max) at plane position (sx, sy), texel centres at +0.5.
template <typename T>
double referenceBilinear(const PlaneView& v, double sx, double sy, int channel) {
    const double xb = sx - 0.5, yb = sy - 0.5;
    const int i = static_cast<int>(std::floor(xb)), j = static_cast<int>(std::floor(yb));
    const double a = std::round((xb - i) * 256.0) / 256.0;
    const double b = std::round((yb - j) * 256.0) / 256.0;
    return (1 - b) * ((1 - a) * texelAt<T>(v, i, j, channel) + a * texelAt<T>(v, i + 1, j, channel)) +
           b * ((1 - a) * texelAt<T>(v, i, j + 1, channel) + a * texelAt<T>(v, i + 1, j + 1, channel));
}

}  // namespace kernel_test
