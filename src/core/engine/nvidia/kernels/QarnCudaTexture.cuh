// Device-side samplers over CUDA texture objects and the descriptions the launchers create them from.
// The samplers' call operators are host-device so that the shared per-thread templates accept them;
// they are only ever run on the device.
#pragma once

#include <cuda_runtime.h>

#include "QarnKernelCommon.h"

namespace qarn_kernel {

template <typename T>
struct QarnCudaVec2;
template <>
struct QarnCudaVec2<uint8_t> {
    typedef uchar2 type;
};
template <>
struct QarnCudaVec2<uint16_t> {
    typedef ushort2 type;
};

// Linear filtering, normalised float reads, one channel.
struct QarnCudaLinearTexture {
    cudaTextureObject_t tex;
    __host__ __device__ float operator()(float x, float y) const {
#ifdef __CUDA_ARCH__
        return tex2D<float>(tex, x, y);
#else
        return 0.0f * x * y;
#endif
    }
};

// Linear filtering, normalised float reads, two channels.
struct QarnCudaLinearTexture2 {
    cudaTextureObject_t tex;
    __host__ __device__ QarnFloat2 operator()(float x, float y) const {
#ifdef __CUDA_ARCH__
        const float2 v = tex2D<float2>(tex, x, y);
        return {v.x, v.y};
#else
        return {0.0f * x, 0.0f * y};
#endif
    }
};

// Point filtering, element reads, one channel.
template <typename T>
struct QarnCudaPointTexture {
    cudaTextureObject_t tex;
    __host__ __device__ T operator()(float x, float y) const {
#ifdef __CUDA_ARCH__
        return tex2D<T>(tex, x, y);
#else
        return static_cast<T>(0 * x * y);
#endif
    }
};

// Point filtering, element reads, two channels.
template <typename T>
struct QarnCudaPointTexture2 {
    cudaTextureObject_t tex;
    __host__ __device__ QarnPair<T> operator()(float x, float y) const {
#ifdef __CUDA_ARCH__
        const typename QarnCudaVec2<T>::type v = tex2D<typename QarnCudaVec2<T>::type>(tex, x, y);
        return {v.x, v.y};
#else
        return {static_cast<T>(0 * x), static_cast<T>(0 * y)};
#endif
    }
};

inline dim3 qarnDim3(const QarnGridDim& d) {
    return dim3(d.x, d.y, d.z);
}

// Pitch-2D resource over a texture shape, with Element as the texel type (a scalar or a vector of two).
template <typename Element>
cudaResourceDesc qarnPitch2DResource(const QarnTextureShape& shape) {
    cudaResourceDesc resDesc = {};
    resDesc.resType = cudaResourceTypePitch2D;
    resDesc.res.pitch2D.devPtr = const_cast<uint8_t*>(shape.base);
    resDesc.res.pitch2D.desc = cudaCreateChannelDesc<Element>();
    resDesc.res.pitch2D.width = shape.width;
    resDesc.res.pitch2D.height = shape.height;
    resDesc.res.pitch2D.pitchInBytes = shape.pitch;
    return resDesc;
}

// Linear: bilinear filtering with normalised float reads. Point: every setting zero (point filtering,
// element reads). Both with unnormalised coordinates and address mode 0.
inline cudaTextureDesc qarnLinearTextureDesc() {
    cudaTextureDesc texDesc = {};
    texDesc.filterMode = cudaFilterModeLinear;
    texDesc.readMode = cudaReadModeNormalizedFloat;
    return texDesc;
}
inline cudaTextureDesc qarnPointTextureDesc() {
    cudaTextureDesc texDesc = {};
    return texDesc;
}

}  // namespace qarn_kernel
