// Pitched test pictures for the kernel tests: every byte starts as a sentinel so that writes outside
// the picture show, and samples are addressed by plane row as the kernels address them.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kernel_test {

constexpr uint8_t kSentinel = 0xEE;

struct PitchedImage {
    PitchedImage(int pitchBytes, int rowCount) : pitch(pitchBytes), rows(rowCount) {
        data.assign(static_cast<size_t>(pitch) * rows, kSentinel);
    }
    uint8_t* ptr() { return data.data(); }
    template <typename T>
    T& at(int x, int row) {
        return reinterpret_cast<T*>(data.data() + static_cast<size_t>(pitch) * row)[x];
    }
    template <typename T>
    T at(int x, int row) const {
        return reinterpret_cast<const T*>(data.data() + static_cast<size_t>(pitch) * row)[x];
    }
    // The sample is untouched when all its bytes still hold the sentinel.
    template <typename T>
    bool untouched(int x, int row) const {
        const uint8_t* p = data.data() + static_cast<size_t>(pitch) * row + x * sizeof(T);
        for (size_t i = 0; i < sizeof(T); ++i) {
            if (p[i] != kSentinel) {
                return false;
            }
        }
        return true;
    }

    int pitch;
    int rows;
    std::vector<uint8_t> data;
};

// Samples in [lo, hi] of a fixed sequence; for 16-bit samples the value sits in the high bits.
template <typename T>
void fillRandom(PitchedImage& img, int samplesPerRow, int firstRow, int rowCount, unsigned seed, int lo = 0,
                int hi = sizeof(T) == 1 ? 255 : 65535) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(lo, hi);
    for (int y = firstRow; y < firstRow + rowCount; ++y) {
        for (int x = 0; x < samplesPerRow; ++x) {
            img.at<T>(x, y) = static_cast<T>(dist(rng));
        }
    }
}

inline double psnr8(const std::vector<double>& a, const std::vector<double>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        se += (a[i] - b[i]) * (a[i] - b[i]);
    }
    const double mse = se / static_cast<double>(a.size());
    return mse == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace kernel_test
