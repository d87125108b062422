// One NVENC encode session: loads the interface, opens the session on a device, creates the encoder from
// prepared parameters, owns a ring of input and bitstream buffers and hands back the encoded pictures in
// submission order, m_nOutputLag pictures behind the submissions. Used by one thread at a time; every
// NVENC failure ends the process (status 19). The device-memory side lives in VelkNvEncoderCuda.
#pragma once

#include <nvEncodeAPI.h>

#include <cstdint>
#include <string>
#include <vector>

#include "QarnNvencBuild.h"
#include "QarnNvidiaEncoder.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

// Scratch planes of an input slot, allocated by the pipeline on first need.
enum : int {
    QARN_ENCODER_BIT_CONVERT = 0,
    QARN_ENCODER_YUV_CONVERT = 1,
};

// One input slot: the device buffer NVENC reads, and two scratch planes freed with the slot.
struct NvEncInputFrame {
    void* inputPtr = nullptr;
    uint32_t pitch = 0;
    void* qarnAdvancePtr[2] = {nullptr, nullptr};
    size_t qarnAdvancePitch[2] = {0, 0};
    uint32_t chromaOffsets[2] = {0, 0};
    uint32_t numChromaPlanes = 0;
    uint32_t chromaPitch = 0;
    NV_ENC_BUFFER_FORMAT bufferFormat = NV_ENC_BUFFER_FORMAT_UNDEFINED;
    NV_ENC_INPUT_RESOURCE_TYPE resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
};

// One encoded picture. For AV1 in IVF framing the data starts with the IVF headers; in the SDK 8.2 build
// an intra picture's data starts with the parameter sets.
struct QarnOutputPacket {
    std::vector<uint8_t> data;
    uint64_t timestamp = 0;
    uint64_t duration = 0;
    NV_ENC_PIC_TYPE pictureType = NV_ENC_PIC_TYPE_UNKNOWN;
#if QARN_NVENC_SDK82_SESSION
    NV_ENC_PIC_STRUCT pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    uint32_t frameAvgQP = 0;
    uint32_t frameSatd = 0;
#else
    uint32_t frameIdx = 0;
#endif
};

class VelkNvEncoder : public QarnNvidiaEncoder {
public:
    // Opens the session on `device`; the encode and maximum sizes are the given size.
    // extraOutputDelay: further pictures kept in flight (the SDK 8.2 build's m_nExtraOutputDelay).
    VelkNvEncoder(NV_ENC_DEVICE_TYPE deviceType, void* device, const std::string& processorId, uint32_t width,
                  uint32_t height, NV_ENC_BUFFER_FORMAT bufferFormat, bool motionEstimationOnly = false,
                  bool outputInVideoMemory = false, bool useIVF = true, uint32_t extraOutputDelay = 0);
    ~VelkNvEncoder() override;

    // Initializes the encoder with these parameters and allocates every buffer.
    virtual void CreateEncoder(const NV_ENC_INITIALIZE_PARAMS* pEncoderParams);
    // Releases the bitstream buffers and the session.
    virtual void DestroyEncoder();
    // Submits the next input slot; `packets` receives the pictures finished by now (none during the lag).
    virtual void EncodeFrame(std::vector<QarnOutputPacket>& packets, NV_ENC_PIC_PARAMS* pPicParams = nullptr);
    // End of stream: `packets` receives every picture still inside.
    virtual void EndEncode(std::vector<QarnOutputPacket>& packets);

    // Fills both structures (pIntializeParams->encodeConfig must point at the configuration) with NVENC's
    // preset configuration for codec, preset and tuning, at the construction size.
    void CreateDefaultEncoderParams(NV_ENC_INITIALIZE_PARAMS* pIntializeParams, GUID codecGuid,
                                    GUID presetGuid,
                                    NV_ENC_TUNING_INFO tuningInfo = NV_ENC_TUNING_INFO_UNDEFINED);

    // The capability for this codec; 0 without a session.
    int GetCapabilityValue(GUID guidCodec, NV_ENC_CAPS capsToQuery);

    // The slot the next EncodeFrame submits; the caller fills its buffer.
    NvEncInputFrame* GetNextInputFrame();

    // The current parameter sets (SPS/PPS, VPS for HEVC, the sequence header for AV1).
    void GetSequenceParams(std::vector<uint8_t>& seqParams);

    uint32_t GetEncodeWidth() const { return m_nWidth; }
    uint32_t GetEncodeHeight() const { return m_nHeight; }
    NV_ENC_BUFFER_FORMAT GetPixelFormat() const { return m_eBufferFormat; }
    uint32_t GetMaxEncodeWidth() const { return m_nMaxEncodeWidth; }
    uint32_t GetMaxEncodeHeight() const { return m_nMaxEncodeHeight; }
    const NV_ENC_INITIALIZE_PARAMS& GetInitializeParams() const { return m_initializeParams; }
    const NV_ENC_CONFIG& GetConfig() const { return m_encodeConfig; }
    double QarnGetFramerate() const;

    int GetEncoderBufferCount() const { return m_nEncoderBuffer; }
    int GetOutputLag() const { return m_nOutputLag; }

    // Buffer geometry of a format (w pixels wide, h high, luma pitch p). An unknown format is fatal.
    static uint32_t GetWidthInBytes(const std::string& _processorId, NV_ENC_BUFFER_FORMAT bufferFormat,
                                    uint32_t width);
    static uint32_t GetNumChromaPlanes(const std::string& _processorId, NV_ENC_BUFFER_FORMAT bufferFormat);
    static uint32_t GetChromaPitch(const std::string& _processorId, NV_ENC_BUFFER_FORMAT bufferFormat,
                                   uint32_t lumaPitch);
    static uint32_t GetChromaHeight(const std::string& _processorId, NV_ENC_BUFFER_FORMAT bufferFormat,
                                    uint32_t lumaHeight);
    static uint32_t GetChromaWidthInBytes(const std::string& _processorId, NV_ENC_BUFFER_FORMAT bufferFormat,
                                          uint32_t lumaWidth);
    static void GetChromaSubPlaneOffsets(const std::string& _processorId, NV_ENC_BUFFER_FORMAT bufferFormat,
                                         uint32_t pitch, uint32_t height,
                                         std::vector<uint32_t>& chromaOffsets);

protected:
    virtual void AllocateInputBuffers(int32_t numInputBuffers) = 0;
    virtual void ReleaseInputBuffers() = 0;

    bool IsHWEncoderInitialized() const { return m_hEncoder != nullptr && m_bEncoderInitialized; }

    // Registers one device buffer per slot as NVENC input and records it in m_vInputFrames.
    void RegisterInputResources(const std::vector<void*>& inputFrames,
                                NV_ENC_INPUT_RESOURCE_TYPE resourceType, uint32_t width, uint32_t height,
                                uint32_t pitch, NV_ENC_BUFFER_FORMAT bufferFormat);
    // Unmaps and unregisters every input; failures are ignored (teardown).
    void UnregisterInputResources();

    void* m_hEncoder = nullptr;
    NV_ENCODE_API_FUNCTION_LIST m_nvenc;
    std::vector<NvEncInputFrame> m_vInputFrames;
    std::vector<NV_ENC_REGISTERED_PTR> m_vRegisteredResources;
    std::vector<NV_ENC_INPUT_PTR> m_vMappedInputBuffers;
    std::vector<NV_ENC_OUTPUT_PTR> m_vBitstreamOutputBuffer;
    std::vector<void*> m_vpCompletionEvent;  // always null: no asynchronous mode on Linux
    int32_t m_nEncoderBuffer = 0;
    int32_t m_nOutputLag = 0;
    int64_t m_nFramesSent = 0;  // pictures submitted
    int64_t m_iGot = 0;         // pictures whose output was collected

private:
    void LoadNvEncApi();
    void InitializeBitstreamBuffer();
    void DestroyBitstreamBuffer();
    void MapResources(uint32_t bfrIdx);
    NVENCSTATUS DoEncode(NV_ENC_INPUT_PTR inputBuffer, NV_ENC_OUTPUT_PTR outputBuffer,
                         NV_ENC_PIC_PARAMS* pPicParams);
    void SendEOS();
    void GetEncodedPacket(std::vector<NV_ENC_OUTPUT_PTR>& vOutputBuffer,
                          std::vector<QarnOutputPacket>& packets, bool bOutputDelay);
    void AppendIvfHeaders(std::vector<uint8_t>& data, uint32_t frameSize, uint64_t timestamp);

    const uint32_t m_nExtraOutputDelay;
    const bool m_bMotionEstimationOnly;
    const bool m_bOutputInVideoMemory;
    const bool m_bUseIVFContainer;
    bool m_bWriteIVFFileHeader = true;
    void* m_pDevice;
    NV_ENC_DEVICE_TYPE m_eDeviceType;
    uint32_t m_nWidth;
    uint32_t m_nHeight;
    uint32_t m_nMaxEncodeWidth;
    uint32_t m_nMaxEncodeHeight;
    NV_ENC_BUFFER_FORMAT m_eBufferFormat;
    NV_ENC_INITIALIZE_PARAMS m_initializeParams;
    NV_ENC_CONFIG m_encodeConfig;
    bool m_bEncoderInitialized = false;
};

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
