// Shared pieces of the frame kernels: the host/device qualifier, the grid shape and the sample types.
// Every kernel's per-thread arithmetic is written once against these, so that nvcc builds it into a
// __global__ kernel and g++ runs the very same code over the same grid on the CPU.
#pragma once

#include <cstdint>

#ifdef __CUDACC__
#define QARN_HD __host__ __device__ __forceinline__
#else
#define QARN_HD inline
#endif

// The launchers take the caller's stream; the CPU build only passes it through, so it needs the
// type and not the toolkit (this is the toolkit's own definition).
struct CUstream_st;
typedef struct CUstream_st* cudaStream_t;

namespace qarn_kernel {

// The size of a launch grid or block in threads (what dim3 is to CUDA, without the toolkit).
struct QarnGridDim {
    unsigned x = 1, y = 1, z = 1;
};

QARN_HD constexpr int qarnDivUp(int a, int b) {
    return (a + b - 1) / b;
}

struct QarnFloat2 {
    float x, y;
};

template <typename T>
struct QarnPair {
    T x, y;
};

// Largest value of a sample type: what a normalised-float texture read of 1.0 stands for.
template <typename T>
struct QarnSampleMax;
template <>
struct QarnSampleMax<uint8_t> {
    static constexpr float value = 255.0f;
};
template <>
struct QarnSampleMax<uint16_t> {
    static constexpr float value = 65535.0f;
};

// Row access at a pitch in bytes, whatever the sample width.
template <typename T>
QARN_HD T* qarnRow(uint8_t* base, int pitch, int row) {
    return reinterpret_cast<T*>(base + static_cast<long long>(pitch) * row);
}
template <typename T>
QARN_HD const T* qarnRow(const uint8_t* base, int pitch, int row) {
    return reinterpret_cast<const T*>(base + static_cast<long long>(pitch) * row);
}

}  // namespace qarn_kernel

namespace qarn_kernel {

// A 2-D texture over pitched linear memory, as the launchers describe it to the texture unit
// (width and height in texels of the texture's element, pitch in bytes).
struct QarnTextureShape {
    const uint8_t* base;
    int pitch;
    int width;
    int height;
};

}  // namespace qarn_kernel
