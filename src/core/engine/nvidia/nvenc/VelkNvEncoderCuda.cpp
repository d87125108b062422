/*
 * Runs an NVENC session whose input slots are pitched CUDA device buffers. Construction gives the
 * base encoder the CUDA device type and context. OpenStream then checks the session and the
 * context and creates the session's own stream. AllocateInputBuffers sizes each slot for the
 * maximum encode size, with the chroma rows stacked below the luma, and registers the slots.
 * ReleaseCudaResources, reached from ReleaseInputBuffers and from the destructor, drains the
 * session, unregisters and frees the slots, scratch planes and stream, then clears the context
 * pointer. Each CUDA call is bracketed by pushing and popping the context.
 */
#include "VelkNvEncoderCuda.h"

#include <cstring>

#include "QarnNvencStatus.h"
#include "QarnNvidiaFatal.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

#if QARN_NVENC_SDK82_SESSION
// OpenStream runs only after the base constructor has finished, so it can check m_hEncoder.
// m_cuContext is set in the initializer list because OpenStream reads it.
VelkNvEncoderCuda::VelkNvEncoderCuda(const std::string& processorId, CUcontext cuContext, uint32_t nWidth,
                                     uint32_t nHeight, NV_ENC_BUFFER_FORMAT eBufferFormat,
                                     uint32_t nExtraOutputDelay, bool bMotionEstimationOnly)
    : VelkNvEncoder(NV_ENC_DEVICE_TYPE_CUDA, cuContext, processorId, nWidth, nHeight, eBufferFormat,
                    bMotionEstimationOnly, false, false, nExtraOutputDelay),
      m_cuContext(cuContext) {
    OpenStream();
}
#else
VelkNvEncoderCuda::VelkNvEncoderCuda(const std::string& processorId, CUcontext cuContext, uint32_t nWidth,
                                     uint32_t nHeight, NV_ENC_BUFFER_FORMAT eBufferFormat,
                                     bool bMotionEstimationOnly, bool bOutputInVideoMemory,
                                     bool bUseIVFContainer)
    : VelkNvEncoder(NV_ENC_DEVICE_TYPE_CUDA, cuContext, processorId, nWidth, nHeight, eBufferFormat,
                    bMotionEstimationOnly, bOutputInVideoMemory, bUseIVFContainer),
      m_cuContext(cuContext) {
    OpenStream();
}
#endif

void VelkNvEncoderCuda::OpenStream() {
    if (!m_hEncoder) {
        QARN_NVENC_FATAL(_processorId, "Encoder Initialization failed", NV_ENC_ERR_INVALID_DEVICE);
    }
    if (!m_cuContext) {
        QARN_NVENC_FATAL(_processorId, "Invalid Cuda Context", NV_ENC_ERR_INVALID_DEVICE);
    }
    // The stream must belong to this context, so it is created while the context is pushed. The
    // pop restores whatever context the calling thread had current. CU_STREAM_DEFAULT makes the
    // stream synchronize with the legacy default stream.
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
    QARN_CUDA_DRIVER_CALL(_processorId, cuStreamCreate(&_cudaStream, CU_STREAM_DEFAULT));
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
#if QARN_NVENC_HAVE_IO_CUDA_STREAMS
    // Input copies and NVENC's reads and writes are ordered on the one stream. The older interface has
    // no such call: there the pipeline waits for the stream before each submission.
    QARN_NVENC_API_CALL(_processorId, m_nvenc.nvEncSetIOCudaStreams(m_hEncoder, &_cudaStream, &_cudaStream));
#endif
}

VelkNvEncoderCuda::~VelkNvEncoderCuda() {
    ReleaseCudaResources();
}

// Each of the numInputBuffers slots is one pitched allocation: the luma rows followed by
// chromaHeight extra rows for the chroma planes.
void VelkNvEncoderCuda::AllocateInputBuffers(int32_t numInputBuffers) {
    if (!IsHWEncoderInitialized()) {
        QARN_NVENC_FATAL(_processorId, QarnNvencBuild::kInputBuffersNotInitialized,
                         NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
    }
    // Semi-planar and 4:4:4 formats keep full-pitch chroma rows, so the extra rows are planes
    // times chroma height. NV12 at height 1080 gets 1 × 540 rows, and YUV444 gets 2 × 1080.
    uint32_t chromaHeight = GetNumChromaPlanes(_processorId, GetPixelFormat()) *
                            GetChromaHeight(_processorId, GetPixelFormat(), GetMaxEncodeHeight());
    // YV12 and IYUV have two planes at half the pitch. With an even pitch, two planes of 540 half
    // rows fill 540 full rows, so a 1080-line buffer is 1620 rows.
    if (GetPixelFormat() == NV_ENC_BUFFER_FORMAT_YV12 || GetPixelFormat() == NV_ENC_BUFFER_FORMAT_IYUV) {
        chromaHeight = GetChromaHeight(_processorId, GetPixelFormat(), GetMaxEncodeHeight());
    }
    std::vector<void*> inputFrames;
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
    for (int32_t i = 0; i < numInputBuffers; ++i) {
        // m_cudaPitch is overwritten by every allocation, and the last value is the pitch
        // registered for all slots. The 16 is the element size the pitch is aligned for.
        CUdeviceptr pDeviceFrame = 0;
        // clang-format off
        QARN_CUDA_DRIVER_CALL(_processorId, cuMemAllocPitch((CUdeviceptr*)&pDeviceFrame, &m_cudaPitch, GetWidthInBytes(_processorId, GetPixelFormat(), GetMaxEncodeWidth()), GetMaxEncodeHeight() + chromaHeight, 16));
        // clang-format on
        inputFrames.push_back(reinterpret_cast<void*>(pDeviceFrame));
    }
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
    RegisterInputResources(inputFrames, NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR, GetMaxEncodeWidth(),
                           GetMaxEncodeHeight(), static_cast<uint32_t>(m_cudaPitch), GetPixelFormat());
}

void VelkNvEncoderCuda::ReleaseInputBuffers() {
    ReleaseCudaResources();
}

void VelkNvEncoderCuda::ReleaseCudaResources() {
    // With no session or an already cleared context there is nothing to free. The end of this
    // method clears the context, so a second call returns here.
    if (!m_hEncoder || !m_cuContext) {
        return;
    }
    // Only an initialized encoder has pictures to flush; a set-up that threw before CreateEncoder leaves
    // nothing inside, and EndEncode would end the process.
    if (IsHWEncoderInitialized()) {
        try {
            std::vector<QarnOutputPacket> discarded;
            // Any exception from draining is swallowed so that the buffers and stream below are
            // still freed. The drained packets are dropped.
            EndEncode(discarded);
        } catch (...) {
        }
    }
    // Unregistering comes before cuMemFree so that NVENC keeps no registration of memory that is
    // about to be freed.
    UnregisterInputResources();

    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
    for (size_t i = 0; i < m_vInputFrames.size(); ++i) {
        if (m_vInputFrames[i].inputPtr) {
            QARN_CUDA_DRIVER_CALL(_processorId,
                                  cuMemFree(reinterpret_cast<CUdeviceptr>(m_vInputFrames[i].inputPtr)));
        }
        for (size_t j = 0; j < 2; ++j) {
            if (m_vInputFrames[i].qarnAdvancePtr[j]) {
                // clang-format off
                QARN_CUDA_DRIVER_CALL(_processorId, cuMemFree(reinterpret_cast<CUdeviceptr>(m_vInputFrames[i].qarnAdvancePtr[j])));
                // clang-format on
            }
        }
    }
    m_vInputFrames.clear();
    if (_cudaStream) {
        QARN_CUDA_DRIVER_CALL(_processorId, cuStreamDestroy(_cudaStream));
        _cudaStream = nullptr;
    }
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
    m_cuContext = nullptr;
}

// Unlike the other methods, this neither pushes nor pops the context. Nulling each pointer and
// pitch keeps ReleaseCudaResources from freeing a plane again.
void VelkNvEncoderCuda::ReleaseScratchPlanes() {
    // Work queued on the encoder's stream may still read them.
    QARN_CUDA_DRIVER_CALL(_processorId, cuStreamSynchronize(_cudaStream));
    for (NvEncInputFrame& frame : m_vInputFrames) {
        for (size_t j = 0; j < 2; ++j) {
            if (frame.qarnAdvancePtr[j]) {
                QARN_CUDA_DRIVER_CALL(_processorId,
                                      cuMemFree(reinterpret_cast<CUdeviceptr>(frame.qarnAdvancePtr[j])));
                frame.qarnAdvancePtr[j] = nullptr;
                frame.qarnAdvancePitch[j] = 0;
            }
        }
    }
}

// Copies luma first, then each chroma plane with that format's chroma pitch, height and row width.
// Example: NV12 at 1920x1080 with both pitches 0. Luma is 1920 bytes × 1080 rows. The one chroma
// plane starts 2073600 bytes into the source, is 1920 bytes × 540 rows, and is written at dstFrame
// + dstChromaOffsets[0].
void VelkNvEncoderCuda::QarnCopyFrame(const std::string& _processorId, CUcontext device, const void* srcFrame,
                                      uint32_t srcPitch, void* dstFrame, uint32_t dstPitch, int width,
                                      int height, CUmemorytype srcMemoryType, CUmemorytype dstMemoryType,
                                      NV_ENC_BUFFER_FORMAT pixelFormat, const uint32_t dstChromaOffsets[],
                                      uint32_t numChromaPlanes, bool bUnAlignedDeviceCopy, CUstream stream) {
    if (srcMemoryType != CU_MEMORYTYPE_HOST && srcMemoryType != CU_MEMORYTYPE_DEVICE) {
        QARN_NVENC_FATAL(_processorId, "Invalid source memory type for copy", NV_ENC_ERR_INVALID_PARAM);
    }
    if (dstMemoryType != CU_MEMORYTYPE_HOST && dstMemoryType != CU_MEMORYTYPE_DEVICE) {
        QARN_NVENC_FATAL(_processorId, "Invalid destination memory type for copy", NV_ENC_ERR_INVALID_PARAM);
    }
    const uint32_t widthInBytes = GetWidthInBytes(_processorId, pixelFormat, static_cast<uint32_t>(width));
    if (srcPitch == 0) {
        srcPitch = widthInBytes;
    }
    if (dstPitch == 0) {
        dstPitch = widthInBytes;
    }
    // The unaligned copy applies only to device sources and takes no stream, so it completes
    // before returning even when a stream is given.
    const bool unaligned = bUnAlignedDeviceCopy && srcMemoryType == CU_MEMORYTYPE_DEVICE;
    const uint8_t* src = static_cast<const uint8_t*>(srcFrame);
    uint8_t* dst = static_cast<uint8_t*>(dstFrame);

    CUDA_MEMCPY2D m;
    std::memset(&m, 0, sizeof(m));
    // Points the copy at one plane of each side.
    auto setPlanes = [&](const uint8_t* srcPlane, uint32_t srcPlanePitch, uint8_t* dstPlane,
                         uint32_t dstPlanePitch, uint32_t planeWidthInBytes, uint32_t planeHeight) {
        m.srcMemoryType = srcMemoryType;
        if (srcMemoryType == CU_MEMORYTYPE_HOST) {
            m.srcHost = srcPlane;
        } else {
            m.srcDevice = reinterpret_cast<CUdeviceptr>(srcPlane);
        }
        m.srcPitch = srcPlanePitch;
        m.dstMemoryType = dstMemoryType;
        if (dstMemoryType == CU_MEMORYTYPE_HOST) {
            m.dstHost = dstPlane;
        } else {
            m.dstDevice = reinterpret_cast<CUdeviceptr>(dstPlane);
        }
        m.dstPitch = dstPlanePitch;
        m.WidthInBytes = planeWidthInBytes;
        m.Height = planeHeight;
    };

    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(device));
    setPlanes(src, srcPitch, dst, dstPitch, widthInBytes, static_cast<uint32_t>(height));
    if (unaligned) {
        QARN_CUDA_DRIVER_CALL(_processorId, cuMemcpy2DUnaligned(&m));
    } else {
        QARN_CUDA_DRIVER_CALL(_processorId, stream == NULL ? cuMemcpy2D(&m) : cuMemcpy2DAsync(&m, stream));
    }

    // Source chroma offsets are derived assuming the planes follow the luma at srcPitch with no
    // gaps. Destination offsets come from the caller, because a slot sized for a larger picture
    // puts its chroma lower. YV12 at pitch 1920 and height 1080 gives 2073600 and 2592000.
    std::vector<uint32_t> srcChromaOffsets;
    GetChromaSubPlaneOffsets(_processorId, pixelFormat, srcPitch, static_cast<uint32_t>(height),
                             srcChromaOffsets);
    const uint32_t chromaHeight = GetChromaHeight(_processorId, pixelFormat, static_cast<uint32_t>(height));
    const uint32_t destChromaPitch = GetChromaPitch(_processorId, pixelFormat, dstPitch);
    const uint32_t srcChromaPitch = GetChromaPitch(_processorId, pixelFormat, srcPitch);
    const uint32_t chromaWidthInBytes =
        GetChromaWidthInBytes(_processorId, pixelFormat, static_cast<uint32_t>(width));
    // The loop stops at the smaller of numChromaPlanes and the number of source offsets. Packed
    // formats have an empty offset list, so only the single plane is copied. A zero chroma height,
    // as for a picture of height 0, ends the loop.
    for (uint32_t i = 0; i < numChromaPlanes && i < srcChromaOffsets.size(); ++i) {
        if (chromaHeight == 0) {
            break;
        }
        setPlanes(src + srcChromaOffsets[i], srcChromaPitch, dst + dstChromaOffsets[i], destChromaPitch,
                  chromaWidthInBytes, chromaHeight);
        if (unaligned) {
            QARN_CUDA_DRIVER_CALL(_processorId, cuMemcpy2DUnaligned(&m));
        } else {
            QARN_CUDA_DRIVER_CALL(_processorId,
                                  stream == NULL ? cuMemcpy2D(&m) : cuMemcpy2DAsync(&m, stream));
        }
    }
    // With a stream, the queued copies may still be running after the pop, so the caller must
    // order later use on that stream.
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
}

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
