// The scaler launchers of both builds, each written once over the back end that the including file
// provides (ResizeCpuBackend.h / ScaleCpuBackend.h or their CUDA counterparts, which define
// qarnResizeYUV420SP, qarnResizeYUV444P and qarnScalePlane with one signature). A build lists the
// launchers it has, under its own names, in one file that its CPU and its CUDA launchers both include
// inside the build's namespace.
#pragma once

#include <cstdint>
#include <string>

#include "QarnKernelCommon.h"
#include "ScaleKernels.h"

// A semi-planar 4:2:0 scaler (NV12, P016) of Sample-sized samples.
#define QARN_RESIZE_YUV420SP_LAUNCHER(Name, Sample)                                                        \
    void Name(const std::string& qarnProcessorId, uint8_t* dpDst, int nDstPitch, int nDstWidth,            \
              int nDstHeight, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,                \
              cudaStream_t stream, uint8_t* dpDstUV) {                                                     \
        qarn_kernel::qarnResizeYUV420SP<Sample>(qarnProcessorId, dpDst, nDstPitch, nDstWidth, nDstHeight,  \
                                                dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, stream, dpDstUV); \
    }

// A planar 4:4:4 scaler of Sample-sized samples.
#define QARN_RESIZE_YUV444P_LAUNCHER(Name, Sample)                                                       \
    void Name(const std::string& qarnProcessorId, uint8_t* dpDst, int nDstPitch, int nDstWidth,          \
              int nDstHeight, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight,              \
              cudaStream_t stream, uint8_t* dpDstU, uint8_t* dpDstV) {                                   \
        qarn_kernel::qarnResizeYUV444P<Sample>(qarnProcessorId, dpDst, nDstPitch, nDstWidth, nDstHeight, \
                                               dpSrc, nSrcPitch, nSrcWidth, nSrcHeight, stream, dpDstU,  \
                                               dpDstV);                                                  \
    }

// One 8-bit plane, or one plane of U/V pairs.
#define QARN_SCALE_PLANE_LAUNCHER(Name)                                                                    \
    void Name(const std::string& qarnProcessorId, uint8_t* dpDst, int nDstPitch, int nDstWidth,            \
              int nDstHeight, uint8_t* dpSrc, int nSrcPitch, int nSrcWidth, int nSrcHeight, bool bUVPlane, \
              cudaStream_t stream) {                                                                       \
        qarn_kernel::qarnScalePlane(qarnProcessorId, dpDst, nDstPitch, nDstWidth, nDstHeight, dpSrc,       \
                                    nSrcPitch, nSrcWidth, nSrcHeight, bUVPlane, stream);                   \
    }

// A 4:2:0 picture, planar or semi-planar, plane by plane.
#define QARN_SCALE_YUV420_LAUNCHER(Name)                                                                 \
    void Name(const std::string& qarnProcessorId, uint8_t* dpDstY, uint8_t* dpDstU, uint8_t* dpDstV,     \
              int nDstPitch, int nDstChromaPitch, int nDstWidth, int nDstHeight, uint8_t* dpSrcY,        \
              uint8_t* dpSrcU, uint8_t* dpSrcV, int nSrcPitch, int nSrcChromaPitch, int nSrcWidth,       \
              int nSrcHeight, bool bSemiplanar, cudaStream_t stream) {                                   \
        const auto scalePlane = [&](uint8_t* dst, int dstPitch, int dstW, int dstH, uint8_t* src,        \
                                    int srcPitch, int srcW, int srcH, bool bUV) {                        \
            qarn_kernel::qarnScalePlane(qarnProcessorId, dst, dstPitch, dstW, dstH, src, srcPitch, srcW, \
                                        srcH, bUV, stream);                                              \
        };                                                                                               \
        qarn_kernel::qarnScaleYUV420(scalePlane, dpDstY, dpDstU, dpDstV, nDstPitch, nDstChromaPitch,     \
                                     nDstWidth, nDstHeight, dpSrcY, dpSrcU, dpSrcV, nSrcPitch,           \
                                     nSrcChromaPitch, nSrcWidth, nSrcHeight, bSemiplanar);               \
    }
