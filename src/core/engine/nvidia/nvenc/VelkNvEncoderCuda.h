// An NVENC session whose input slots are pitched CUDA device buffers. The session uses its own CUDA
// stream (getCudaStream) for input and output; the context is current only inside each call. Every CUDA
// failure ends the process (status 17), every NVENC failure too (status 19).
#pragma once

#include <cuda.h>

#include "VelkNvEncoder.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

class VelkNvEncoderCuda : public VelkNvEncoder {
public:
#if QARN_NVENC_SDK82_SESSION
    // nExtraOutputDelay further pictures stay in flight before the first packet is collected.
    VelkNvEncoderCuda(const std::string& processorId, CUcontext cuContext, uint32_t nWidth, uint32_t nHeight,
                      NV_ENC_BUFFER_FORMAT eBufferFormat, uint32_t nExtraOutputDelay = 3,
                      bool bMotionEstimationOnly = false);
#else
    VelkNvEncoderCuda(const std::string& processorId, CUcontext cuContext, uint32_t nWidth, uint32_t nHeight,
                      NV_ENC_BUFFER_FORMAT eBufferFormat, bool bMotionEstimationOnly = false,
                      bool bOutputInVideoMemory = false, bool bUseIVFContainer = true);
#endif
    // Encodes what is still inside (and discards it), then frees every buffer, the stream and the session.
    ~VelkNvEncoderCuda() override;

    // Copies a picture plane by plane between host or device memory. A pitch of 0 stands for the width in
    // bytes; dstChromaOffsets are the chroma planes' offsets from dstFrame. With a stream the copy is
    // queued on it, else it completes before returning.
    static void QarnCopyFrame(const std::string& _processorId, CUcontext device, const void* srcFrame,
                              uint32_t srcPitch, void* dstFrame, uint32_t dstPitch, int width, int height,
                              CUmemorytype srcMemoryType, CUmemorytype dstMemoryType,
                              NV_ENC_BUFFER_FORMAT pixelFormat, const uint32_t dstChromaOffsets[],
                              uint32_t numChromaPlanes, bool bUnAlignedDeviceCopy = false,
                              CUstream stream = NULL);
#if QARN_NVENC_SDK82_SESSION
    // The SDK 8.2 name of the same copy, always synchronous.
    static void CopyToDeviceFrame(const std::string& _processorId, CUcontext device, const void* srcFrame,
                                  uint32_t srcPitch, void* dstFrame, uint32_t dstPitch, int width, int height,
                                  CUmemorytype srcMemoryType, NV_ENC_BUFFER_FORMAT pixelFormat,
                                  const uint32_t dstChromaOffsets[], uint32_t numChromaPlanes,
                                  bool bUnAlignedDeviceCopy = false) {
        QarnCopyFrame(_processorId, device, srcFrame, srcPitch, dstFrame, dstPitch, width, height,
                      srcMemoryType, CU_MEMORYTYPE_DEVICE, pixelFormat, dstChromaOffsets, numChromaPlanes,
                      bUnAlignedDeviceCopy);
    }
#endif

    // Frees the pipeline's scratch planes of every input slot (the caller has the context current), so
    // that they are allocated again at their next use, for larger pictures.
    void ReleaseScratchPlanes();

protected:
    void AllocateInputBuffers(int32_t numInputBuffers) override;
    void ReleaseInputBuffers() override;

private:
    void OpenStream();
    void ReleaseCudaResources();

    CUcontext m_cuContext;
    size_t m_cudaPitch = 0;
};

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
