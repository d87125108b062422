/*
 * Drives one NVENC session from loading the interface to teardown. The constructor loads the
 * function table and opens a session, CreateDefaultEncoderParams can fill parameters from NVENC
 * presets, and CreateEncoder checks them, initializes the encoder and sizes a ring of
 * m_nEncoderBuffer slots. Each EncodeFrame maps the slot for m_nFramesSent, submits it, then
 * drains finished pictures from m_iGot onward while keeping m_nOutputLag in flight; EndEncode
 * sends end of stream and drains the rest. The derived AllocateInputBuffers must register a
 * resource per slot through RegisterInputResources, because MapResources indexes
 * m_vRegisteredResources by slot. NVENC failures end in the fatal macros instead of returning.
 */
#include "VelkNvEncoder.h"

#include <cstring>

#include "QarnNvencEntryPoints.h"
#include "QarnNvencGuids.h"
#include "QarnNvencStatus.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

namespace {

// True for the 8-bit and 10-bit 4:4:4 formats. It selects chromaFormatIDC 3 and makes AV1 refuse
// the format.
bool is444(NV_ENC_BUFFER_FORMAT format) {
    return format == NV_ENC_BUFFER_FORMAT_YUV444 || format == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
}

bool isTenBit(NV_ENC_BUFFER_FORMAT format) {
    return format == NV_ENC_BUFFER_FORMAT_YUV420_10BIT || format == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
}

// Appends the low byte first, so 32 becomes 0x20, 0x00. The wider writers build on this, so
// 0x01020304 goes out as 04 03 02 01.
void putLe16(std::vector<uint8_t>& data, uint16_t value) {
    data.push_back(static_cast<uint8_t>(value));
    data.push_back(static_cast<uint8_t>(value >> 8));
}

void putLe32(std::vector<uint8_t>& data, uint32_t value) {
    putLe16(data, static_cast<uint16_t>(value));
    putLe16(data, static_cast<uint16_t>(value >> 16));
}

void putLe64(std::vector<uint8_t>& data, uint64_t value) {
    putLe32(data, static_cast<uint32_t>(value));
    putLe32(data, static_cast<uint32_t>(value >> 32));
}

}  // namespace

// The maximum sizes start equal to the encode size. CreateEncoder later replaces all four from the
// parameters it initialized with.
VelkNvEncoder::VelkNvEncoder(NV_ENC_DEVICE_TYPE deviceType, void* device, const std::string& processorId,
                             uint32_t width, uint32_t height, NV_ENC_BUFFER_FORMAT bufferFormat,
                             bool motionEstimationOnly, bool outputInVideoMemory, bool useIVF,
                             uint32_t extraOutputDelay)
    : QarnNvidiaEncoder(processorId),
      m_nExtraOutputDelay(extraOutputDelay),
      m_bMotionEstimationOnly(motionEstimationOnly),
      m_bOutputInVideoMemory(outputInVideoMemory),
      m_bUseIVFContainer(useIVF),
      m_pDevice(device),
      m_eDeviceType(deviceType),
      m_nWidth(width),
      m_nHeight(height),
      m_nMaxEncodeWidth(width),
      m_nMaxEncodeHeight(height),
      m_eBufferFormat(bufferFormat) {
    // Zeroing these C structures means an entry point the load leaves unset reads as null in the
    // check below.
    std::memset(&m_nvenc, 0, sizeof(m_nvenc));
    std::memset(&m_initializeParams, 0, sizeof(m_initializeParams));
    std::memset(&m_encodeConfig, 0, sizeof(m_encodeConfig));

    LoadNvEncApi();
    // Catches a function table that came back without the session entry point; the call below
    // would otherwise go through a null pointer.
    if (!m_nvenc.nvEncOpenEncodeSessionEx) {
        QARN_NVENC_FATAL(_processorId, "EncodeAPI not found", NV_ENC_ERR_NO_ENCODE_DEVICE);
    }

    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS encodeSessionExParams;
    std::memset(&encodeSessionExParams, 0, sizeof(encodeSessionExParams));
    encodeSessionExParams.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    encodeSessionExParams.device = m_pDevice;
    encodeSessionExParams.deviceType = m_eDeviceType;
    encodeSessionExParams.apiVersion = NVENCAPI_VERSION;
    // The handle goes to a local first, so m_hEncoder is set only once the open has succeeded.
    void* hEncoder = nullptr;
    QARN_NVENC_API_CALL(_processorId, m_nvenc.nvEncOpenEncodeSessionEx(&encodeSessionExParams, &hEncoder));
    m_hEncoder = hEncoder;
}

// Inside the destructor this call binds to VelkNvEncoder::DestroyEncoder and not to any override,
// because the derived parts are already gone.
VelkNvEncoder::~VelkNvEncoder() {
    DestroyEncoder();
}

// The driver's maximum supported version is checked before the instance is created, so an old
// driver stops with a clear message instead of a half-filled function table.
void VelkNvEncoder::LoadNvEncApi() {
    // Named as the library exports them, so that a failing call reports its usual text.
    const QarnNvencEntryPoints entryPoints = qarnLoadNvencEntryPoints(_processorId);
    const auto NvEncodeAPIGetMaxSupportedVersion = entryPoints.getMaxSupportedVersion;
    const auto NvEncodeAPICreateInstance = entryPoints.createInstance;
    uint32_t version = 0;
    // Packs major into the high bits and minor into the low four, the way the driver's maximum is
    // compared. For example, major 9 and minor 1 give 145, and a driver reporting less is refused.
    const uint32_t currentVersion = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;
    QARN_NVENC_API_CALL(_processorId, NvEncodeAPIGetMaxSupportedVersion(&version));
    if (currentVersion > version) {
        QARN_NVENC_FATAL(
            _processorId,
            "Current Driver Version does not support this NvEncodeAPI version, please upgrade driver",
            NV_ENC_ERR_INVALID_VERSION);
    }
    // Cleared again so the table holds nothing but its version when NVENC fills it.
    std::memset(&m_nvenc, 0, sizeof(m_nvenc));
    m_nvenc.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    QARN_NVENC_API_CALL(_processorId, NvEncodeAPICreateInstance(&m_nvenc));
}

// Needs an open session, because the presets are queried from it. The result can be adjusted and
// then passed to CreateEncoder.
void VelkNvEncoder::CreateDefaultEncoderParams(NV_ENC_INITIALIZE_PARAMS* pIntializeParams, GUID codecGuid,
                                               GUID presetGuid, NV_ENC_TUNING_INFO tuningInfo) {
    if (!m_hEncoder) {
        QARN_NVENC_FATAL(_processorId, "Encoder Initialization failed", NV_ENC_ERR_NO_ENCODE_DEVICE);
    }
    if (pIntializeParams == nullptr || pIntializeParams->encodeConfig == nullptr) {
        QARN_NVENC_FATAL(_processorId, "pInitializeParams and pInitializeParams->encodeConfig can't be NULL",
                         NV_ENC_ERR_INVALID_PTR);
    }
    // The config pointer is saved before the params are zeroed and put back afterwards, so the
    // caller's configuration storage stays attached. The config itself is cleared first, while
    // that pointer is still intact.
    NV_ENC_CONFIG* config = pIntializeParams->encodeConfig;
    std::memset(config, 0, sizeof(NV_ENC_CONFIG));
    std::memset(pIntializeParams, 0, sizeof(NV_ENC_INITIALIZE_PARAMS));
    pIntializeParams->encodeConfig = config;

    config->version = NV_ENC_CONFIG_VER;
    pIntializeParams->version = NV_ENC_INITIALIZE_PARAMS_VER;
    pIntializeParams->encodeGUID = codecGuid;
    pIntializeParams->presetGUID = presetGuid;
    pIntializeParams->encodeWidth = m_nWidth;
    pIntializeParams->encodeHeight = m_nHeight;
    pIntializeParams->darWidth = m_nWidth;
    pIntializeParams->darHeight = m_nHeight;
    // Defaults to 30/1 frames per second with picture-type decision left to NVENC (enablePTD).
    // Callers may change these before calling CreateEncoder.
    pIntializeParams->frameRateNum = 30;
    pIntializeParams->frameRateDen = 1;
    pIntializeParams->enablePTD = 1;
    pIntializeParams->reportSliceOffsets = 0;
    pIntializeParams->enableSubFrameWrite = 0;
    pIntializeParams->maxEncodeWidth = m_nWidth;
    pIntializeParams->maxEncodeHeight = m_nHeight;
    pIntializeParams->enableMEOnlyMode = m_bMotionEstimationOnly;
    pIntializeParams->enableOutputInVidmem = m_bOutputInVideoMemory;

    NV_ENC_PRESET_CONFIG presetConfig;
    std::memset(&presetConfig, 0, sizeof(presetConfig));
    presetConfig.version = NV_ENC_PRESET_CONFIG_VER;
    presetConfig.presetCfg.version = NV_ENC_CONFIG_VER;
    QARN_NVENC_API_CALL(_processorId,
                        m_nvenc.nvEncGetEncodePresetConfig(m_hEncoder, codecGuid, presetGuid, &presetConfig));
    // The plain preset becomes the starting configuration. The three lines after it force a P
    // interval of 1, an endless GOP and constant-QP rate control.
    std::memcpy(config, &presetConfig.presetCfg, sizeof(NV_ENC_CONFIG));
    config->frameIntervalP = 1;
    config->gopLength = NVENC_INFINITE_GOPLENGTH;
    config->rcParams.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;

#if QARN_NVENC_HAVE_TUNING
    pIntializeParams->tuningInfo = tuningInfo;
    // The tuned preset replaces the plain one; without a tuning there is nothing to ask for.
    if (tuningInfo != NV_ENC_TUNING_INFO_UNDEFINED) {
        // With a tuning, the tuned preset replaces the whole configuration, including the three
        // settings forced above.
        NV_ENC_PRESET_CONFIG presetConfigEx;
        std::memset(&presetConfigEx, 0, sizeof(presetConfigEx));
        presetConfigEx.version = NV_ENC_PRESET_CONFIG_VER;
        presetConfigEx.presetCfg.version = NV_ENC_CONFIG_VER;
        QARN_NVENC_API_CALL(
            _processorId, m_nvenc.nvEncGetEncodePresetConfigEx(m_hEncoder, codecGuid, presetGuid, tuningInfo,
                                                               &presetConfigEx));
        std::memcpy(config, &presetConfigEx.presetCfg, sizeof(NV_ENC_CONFIG));
    }
#else
    (void)tuningInfo;  // the older interface has no tuning
#endif

    // Codec fields are set last so they hold on top of whichever preset was copied. They are the
    // values CreateEncoder checks for, so parameters built here pass its checks.
    NV_ENC_CODEC_CONFIG& codecConfig = config->encodeCodecConfig;
    if (qarnIsSameGuid(codecGuid, NV_ENC_CODEC_H264_GUID)) {
        if (is444(m_eBufferFormat)) {
            codecConfig.h264Config.chromaFormatIDC = 3;
        }
        // The IDR period mirrors whatever GOP length the configuration holds at this point.
        codecConfig.h264Config.idrPeriod = config->gopLength;
    } else if (qarnIsSameGuid(codecGuid, NV_ENC_CODEC_HEVC_GUID)) {
        if (isTenBit(m_eBufferFormat)) {
            // 2 means 10-bit samples (8 + 2).
            codecConfig.hevcConfig.pixelBitDepthMinus8 = 2;
        }
        if (is444(m_eBufferFormat)) {
            codecConfig.hevcConfig.chromaFormatIDC = 3;
        }
        codecConfig.hevcConfig.idrPeriod = config->gopLength;
    }
#if QARN_NVENC_HAVE_AV1
    else if (qarnIsSameGuid(codecGuid, NV_ENC_CODEC_AV1_GUID)) {
        // For AV1, only 4:2:0 10-bit raises the depth, and it sets both the coded and the input
        // depth. chromaFormatIDC 1 is set for every AV1 format because CreateEncoder refuses
        // 4:4:4.
        if (m_eBufferFormat == NV_ENC_BUFFER_FORMAT_YUV420_10BIT) {
            codecConfig.av1Config.pixelBitDepthMinus8 = 2;
            codecConfig.av1Config.inputPixelBitDepthMinus8 = 2;
        }
        codecConfig.av1Config.chromaFormatIDC = 1;
        codecConfig.av1Config.idrPeriod = config->gopLength;
    }
#endif
}

// Returns 0 without a session instead of failing. With a session, a failed query ends the process.
int VelkNvEncoder::GetCapabilityValue(GUID guidCodec, NV_ENC_CAPS capsToQuery) {
    if (!m_hEncoder) {
        return 0;
    }
    NV_ENC_CAPS_PARAM capsParam;
    std::memset(&capsParam, 0, sizeof(capsParam));
    capsParam.version = NV_ENC_CAPS_PARAM_VER;
    capsParam.capsToQuery = capsToQuery;
    int v = 0;
    QARN_NVENC_API_CALL(_processorId, m_nvenc.nvEncGetEncodeCaps(m_hEncoder, guidCodec, &capsParam, &v));
    return v;
}

void VelkNvEncoder::CreateEncoder(const NV_ENC_INITIALIZE_PARAMS* pEncoderParams) {
    if (!m_hEncoder) {
        QARN_NVENC_FATAL(_processorId, "Encoder Initialization failed", NV_ENC_ERR_NO_ENCODE_DEVICE);
    }
    if (!pEncoderParams) {
        QARN_NVENC_FATAL(_processorId, "Invalid NV_ENC_INITIALIZE_PARAMS ptr", NV_ENC_ERR_INVALID_PTR);
    }
    // A zero size is refused here rather than being passed on to NVENC.
    if (pEncoderParams->encodeWidth == 0 || pEncoderParams->encodeHeight == 0) {
        QARN_NVENC_FATAL(_processorId, "Invalid encoder width and height", NV_ENC_ERR_INVALID_PARAM);
    }
    const GUID& codec = pEncoderParams->encodeGUID;
    const bool h264 = qarnIsSameGuid(codec, NV_ENC_CODEC_H264_GUID);
    const bool hevc = qarnIsSameGuid(codec, NV_ENC_CODEC_HEVC_GUID);
#if QARN_NVENC_HAVE_AV1
    const bool av1 = qarnIsSameGuid(codec, NV_ENC_CODEC_AV1_GUID);
#else
    const bool av1 = false;
#endif
    // Only codecs compiled into this build pass. In a build without AV1, an AV1 GUID is refused as
    // invalid.
    if (!h264 && !hevc && !av1) {
        QARN_NVENC_FATAL(_processorId, "Invalid codec guid", NV_ENC_ERR_INVALID_PARAM);
    }
    if (h264 && isTenBit(m_eBufferFormat)) {
        QARN_NVENC_FATAL(_processorId, "10-bit format isn't supported by H264 encoder",
                         NV_ENC_ERR_INVALID_PARAM);
    }
    if (av1 && is444(m_eBufferFormat)) {
        QARN_NVENC_FATAL(_processorId, "YUV444 format isn't supported by AV1 encoder",
                         NV_ENC_ERR_INVALID_PARAM);
    }
    // The remaining checks concern the caller's configuration; without one NVENC's preset is taken below.
    if (const NV_ENC_CONFIG* config = pEncoderParams->encodeConfig) {
        const NV_ENC_CODEC_CONFIG& codecConfig = config->encodeCodecConfig;
        if (h264 && is444(m_eBufferFormat) && codecConfig.h264Config.chromaFormatIDC != 3) {
            QARN_NVENC_FATAL(_processorId, "Invalid ChromaFormatIDC", NV_ENC_ERR_INVALID_PARAM);
        }
        if (hevc && isTenBit(m_eBufferFormat) && codecConfig.hevcConfig.pixelBitDepthMinus8 != 2) {
            QARN_NVENC_FATAL(_processorId, "Invalid PixelBitdepth", NV_ENC_ERR_INVALID_PARAM);
        }
        if (hevc && is444(m_eBufferFormat) && codecConfig.hevcConfig.chromaFormatIDC != 3) {
            QARN_NVENC_FATAL(_processorId, "Invalid ChromaFormatIDC", NV_ENC_ERR_INVALID_PARAM);
        }
        if (av1 && m_eBufferFormat == NV_ENC_BUFFER_FORMAT_YUV420_10BIT &&
            codecConfig.av1Config.pixelBitDepthMinus8 != 2) {
            QARN_NVENC_FATAL(_processorId, "Invalid PixelBitdepth", NV_ENC_ERR_INVALID_PARAM);
        }
        if (av1 && codecConfig.av1Config.chromaFormatIDC != 1) {
            QARN_NVENC_FATAL(_processorId, "Invalid ChromaFormatIDC", NV_ENC_ERR_INVALID_PARAM);
        }
        // AV1 with output in video memory refuses any frameIntervalP above 1.
        if (av1 && m_bOutputInVideoMemory && config->frameIntervalP > 1) {
            QARN_NVENC_FATAL(_processorId,
                             "Alt Ref frames not supported for AV1 in case of OutputInVideoMemory",
                             NV_ENC_ERR_INVALID_PARAM);
        }
    }

    // The caller's structures are copied into members and encodeConfig is repointed at
    // m_encodeConfig, so the caller may free its own copies once this returns.
    std::memcpy(&m_initializeParams, pEncoderParams, sizeof(m_initializeParams));
    m_initializeParams.version = NV_ENC_INITIALIZE_PARAMS_VER;
    if (pEncoderParams->encodeConfig) {
        std::memcpy(&m_encodeConfig, pEncoderParams->encodeConfig, sizeof(m_encodeConfig));
        m_encodeConfig.version = NV_ENC_CONFIG_VER;
    } else {
        // Without a caller configuration, the preset for the requested codec, preset and (where
        // the build has it) tuning is fetched directly. None of the settings that
        // CreateDefaultEncoderParams forces are applied.
        NV_ENC_PRESET_CONFIG presetConfig;
        std::memset(&presetConfig, 0, sizeof(presetConfig));
        presetConfig.version = NV_ENC_PRESET_CONFIG_VER;
        presetConfig.presetCfg.version = NV_ENC_CONFIG_VER;
#if QARN_NVENC_HAVE_TUNING
        QARN_NVENC_API_CALL(_processorId,
                            m_nvenc.nvEncGetEncodePresetConfigEx(m_hEncoder, pEncoderParams->encodeGUID,
                                                                 pEncoderParams->presetGUID,
                                                                 pEncoderParams->tuningInfo, &presetConfig));
#else
        QARN_NVENC_API_CALL(_processorId,
                            m_nvenc.nvEncGetEncodePresetConfig(m_hEncoder, pEncoderParams->encodeGUID,
                                                               pEncoderParams->presetGUID, &presetConfig));
#endif
        std::memcpy(&m_encodeConfig, &presetConfig.presetCfg, sizeof(m_encodeConfig));
    }
    // Unsigned: an infinite GOP never shortens the B-frame pattern.
    if (m_encodeConfig.gopLength < static_cast<uint32_t>(m_encodeConfig.frameIntervalP)) {
        // For example, gopLength 2 with frameIntervalP 3 gives frameIntervalP 2.
        m_encodeConfig.frameIntervalP = static_cast<int32_t>(m_encodeConfig.gopLength);
    }
    m_initializeParams.encodeConfig = &m_encodeConfig;

    QARN_NVENC_API_CALL(_processorId, m_nvenc.nvEncInitializeEncoder(m_hEncoder, &m_initializeParams));
    m_bEncoderInitialized = true;
    // Sizes are taken from what was actually initialized, which may differ from the construction
    // size.
    m_nWidth = m_initializeParams.encodeWidth;
    m_nHeight = m_initializeParams.encodeHeight;
    // A zero maximum means "the encode size"; the input buffers are allocated at the maximum.
    m_nMaxEncodeWidth = m_initializeParams.maxEncodeWidth ? m_initializeParams.maxEncodeWidth : m_nWidth;
    m_nMaxEncodeHeight = m_initializeParams.maxEncodeHeight ? m_initializeParams.maxEncodeHeight : m_nHeight;

    // The slot count covers the P interval, the lookahead depth, three more slots and the extra
    // delay. Interval 1, lookahead 0 and delay 0 give 4 slots and a lag of 3, so the first three
    // EncodeFrame calls return nothing and the fourth returns picture 0.
    m_nEncoderBuffer = m_encodeConfig.frameIntervalP + m_encodeConfig.rcParams.lookaheadDepth + 3 +
                       static_cast<int32_t>(m_nExtraOutputDelay);
    m_nOutputLag = m_nEncoderBuffer - 1;

    // The mapping and event vectors are sized per slot, and the bitstream buffers are made, before
    // the derived AllocateInputBuffers runs.
    m_vMappedInputBuffers.assign(m_nEncoderBuffer, nullptr);
    m_vpCompletionEvent.assign(m_nEncoderBuffer, nullptr);
    InitializeBitstreamBuffer();
    AllocateInputBuffers(m_nEncoderBuffer);
}

void VelkNvEncoder::InitializeBitstreamBuffer() {
    // One bitstream buffer per slot; picture n is written to and read from slot n %
    // m_nEncoderBuffer.
    m_vBitstreamOutputBuffer.assign(m_nEncoderBuffer, nullptr);
    for (int32_t i = 0; i < m_nEncoderBuffer; ++i) {
        NV_ENC_CREATE_BITSTREAM_BUFFER createBitstreamBuffer;
        std::memset(&createBitstreamBuffer, 0, sizeof(createBitstreamBuffer));
        createBitstreamBuffer.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
        QARN_NVENC_API_CALL(_processorId,
                            m_nvenc.nvEncCreateBitstreamBuffer(m_hEncoder, &createBitstreamBuffer));
        m_vBitstreamOutputBuffer[i] = createBitstreamBuffer.bitstreamBuffer;
    }
}

// Skips null entries, ignores return codes, and nulls each handle before clearing the vector.
void VelkNvEncoder::DestroyBitstreamBuffer() {
    for (NV_ENC_OUTPUT_PTR& buffer : m_vBitstreamOutputBuffer) {
        if (buffer) {
            m_nvenc.nvEncDestroyBitstreamBuffer(m_hEncoder, buffer);
            buffer = nullptr;
        }
    }
    m_vBitstreamOutputBuffer.clear();
}

// Repeated calls return at once, because m_hEncoder is null after the first one. The bitstream
// buffers belong to the session, so they are destroyed before the encoder handle.
void VelkNvEncoder::DestroyEncoder() {
    if (!m_hEncoder) {
        return;
    }
    DestroyBitstreamBuffer();
    m_nvenc.nvEncDestroyEncoder(m_hEncoder);
    m_hEncoder = nullptr;
    m_bEncoderInitialized = false;
}

// Every frame is registered with the same size, pitch and format. Handles and frames are appended
// in the same order, so index k in m_vRegisteredResources and m_vInputFrames describes the same
// buffer.
void VelkNvEncoder::RegisterInputResources(const std::vector<void*>& inputFrames,
                                           NV_ENC_INPUT_RESOURCE_TYPE resourceType, uint32_t width,
                                           uint32_t height, uint32_t pitch,
                                           NV_ENC_BUFFER_FORMAT bufferFormat) {
    for (void* inputFrame : inputFrames) {
        NV_ENC_REGISTER_RESOURCE registerResource;
        std::memset(&registerResource, 0, sizeof(registerResource));
        registerResource.version = NV_ENC_REGISTER_RESOURCE_VER;
        registerResource.resourceType = resourceType;
        registerResource.resourceToRegister = inputFrame;
        registerResource.width = width;
        registerResource.height = height;
        registerResource.pitch = pitch;
        registerResource.bufferFormat = bufferFormat;
        registerResource.bufferUsage = NV_ENC_INPUT_IMAGE;
        QARN_NVENC_API_CALL(_processorId, m_nvenc.nvEncRegisterResource(m_hEncoder, &registerResource));

        std::vector<uint32_t> chromaOffsets;
        GetChromaSubPlaneOffsets(_processorId, bufferFormat, pitch, height, chromaOffsets);
        NvEncInputFrame frame;
        frame.inputPtr = inputFrame;
        frame.pitch = pitch;
        // NvEncInputFrame holds at most two chroma offsets; any further ones from the helper are
        // dropped.
        for (size_t i = 0; i < chromaOffsets.size() && i < 2; ++i) {
            frame.chromaOffsets[i] = chromaOffsets[i];
        }
        frame.numChromaPlanes = GetNumChromaPlanes(_processorId, bufferFormat);
        frame.chromaPitch = GetChromaPitch(_processorId, bufferFormat, pitch);
        frame.bufferFormat = bufferFormat;
        frame.resourceType = resourceType;

        m_vRegisteredResources.push_back(registerResource.registeredResource);
        m_vInputFrames.push_back(frame);
    }
}

// Mapped inputs are unmapped before their resources are unregistered. Return codes are ignored,
// and m_vInputFrames is left as it is.
void VelkNvEncoder::UnregisterInputResources() {
    for (NV_ENC_INPUT_PTR& mapped : m_vMappedInputBuffers) {
        if (mapped) {
            m_nvenc.nvEncUnmapInputResource(m_hEncoder, mapped);
            mapped = nullptr;
        }
    }
    for (NV_ENC_REGISTERED_PTR& registered : m_vRegisteredResources) {
        if (registered) {
            m_nvenc.nvEncUnregisterResource(m_hEncoder, registered);
            registered = nullptr;
        }
    }
    m_vRegisteredResources.clear();
}

// Returns null until inputs are registered. The slot is m_nFramesSent modulo the input count,
// which is the index EncodeFrame maps when that count equals m_nEncoderBuffer.
NvEncInputFrame* VelkNvEncoder::GetNextInputFrame() {
    if (m_vInputFrames.empty()) {
        return nullptr;
    }
    return &m_vInputFrames[m_nFramesSent % static_cast<int64_t>(m_vInputFrames.size())];
}

// Numerator over denominator from the initialize params; with the defaults, 30/1 gives 30.0.
double VelkNvEncoder::QarnGetFramerate() const {
    return static_cast<double>(m_initializeParams.frameRateNum) / m_initializeParams.frameRateDen;
}

// Maps the slot's registered resource and records the mapped handle. It stays mapped until
// GetEncodedPacket collects that slot's picture.
void VelkNvEncoder::MapResources(uint32_t bfrIdx) {
    NV_ENC_MAP_INPUT_RESOURCE mapInputResource;
    std::memset(&mapInputResource, 0, sizeof(mapInputResource));
    mapInputResource.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    mapInputResource.registeredResource = m_vRegisteredResources[bfrIdx];
    QARN_NVENC_API_CALL(_processorId, m_nvenc.nvEncMapInputResource(m_hEncoder, &mapInputResource));
    m_vMappedInputBuffers[bfrIdx] = mapInputResource.mappedResource;
}

void VelkNvEncoder::EncodeFrame(std::vector<QarnOutputPacket>& packets, NV_ENC_PIC_PARAMS* pPicParams) {
    packets.clear();
    if (!IsHWEncoderInitialized()) {
        QARN_NVENC_FATAL(_processorId, "Encoder device not found", NV_ENC_ERR_NO_ENCODE_DEVICE);
    }
    // For example, with 4 slots the sixth picture (m_nFramesSent 5) uses slot 1.
    const uint32_t bfrIdx = static_cast<uint32_t>(m_nFramesSent % m_nEncoderBuffer);
    MapResources(bfrIdx);
    const NVENCSTATUS nvStatus =
        DoEncode(m_vMappedInputBuffers[bfrIdx], m_vBitstreamOutputBuffer[bfrIdx], pPicParams);
    // NEED_MORE_INPUT is accepted because the encoder may hold a picture back. The counter still
    // advances, and draining waits out the lag.
    if (nvStatus != NV_ENC_SUCCESS && nvStatus != NV_ENC_ERR_NEED_MORE_INPUT) {
        QARN_NVENC_FATAL(_processorId, "nvEncEncodePicture API failed", nvStatus);
    }
    // Incremented before draining, so the lag is measured with this picture included.
    ++m_nFramesSent;
    GetEncodedPacket(m_vBitstreamOutputBuffer, packets, true);
}

NVENCSTATUS VelkNvEncoder::DoEncode(NV_ENC_INPUT_PTR inputBuffer, NV_ENC_OUTPUT_PTR outputBuffer,
                                    NV_ENC_PIC_PARAMS* pPicParams) {
    // The caller's picture params are copied, so the fields overwritten below never change the
    // caller's structure.
    NV_ENC_PIC_PARAMS picParams;
    if (pPicParams) {
        std::memcpy(&picParams, pPicParams, sizeof(picParams));
    } else {
        // Without the caller's parameters: a plain frame (a zero picture structure is no valid one).
        std::memset(&picParams, 0, sizeof(picParams));
        picParams.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    }
    picParams.version = NV_ENC_PIC_PARAMS_VER;
    // When the build forces it, frame structure replaces whatever the caller passed.
    if (QarnNvencBuild::kForceFrameStructure) {
        picParams.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    }
    picParams.inputBuffer = inputBuffer;
    // The buffer format and input size come from the encoder state, not from the caller.
    picParams.bufferFmt = GetPixelFormat();
    picParams.inputWidth = GetEncodeWidth();
    picParams.inputHeight = GetEncodeHeight();
    picParams.outputBitstream = outputBuffer;
    picParams.completionEvent = m_vpCompletionEvent[m_nFramesSent % m_nEncoderBuffer];
    return m_nvenc.nvEncEncodePicture(m_hEncoder, &picParams);
}

// A picture with no input or output buffer, carrying only the end-of-stream flag, tells NVENC to
// flush what it holds.
void VelkNvEncoder::SendEOS() {
    NV_ENC_PIC_PARAMS picParams;
    std::memset(&picParams, 0, sizeof(picParams));
    picParams.version = NV_ENC_PIC_PARAMS_VER;
    picParams.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    picParams.completionEvent = m_vpCompletionEvent[m_nFramesSent % m_nEncoderBuffer];
    QARN_NVENC_API_CALL(_processorId, m_nvenc.nvEncEncodePicture(m_hEncoder, &picParams));
}

// Unlike EncodeFrame, draining here uses no lag, so every picture submitted up to m_nFramesSent is
// collected.
void VelkNvEncoder::EndEncode(std::vector<QarnOutputPacket>& packets) {
    packets.clear();
    if (!IsHWEncoderInitialized()) {
        QARN_NVENC_FATAL(_processorId, "Encoder device not initialized", NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
    }
    SendEOS();
    GetEncodedPacket(m_vBitstreamOutputBuffer, packets, false);
}

// The 32-byte file header goes only into the first AV1 packet this encoder produces: 4 + 2 + 2 + 4
// + 2 + 2 + 4 + 4 + 4 + 4 bytes, with width and height cut to 16 bits. Every packet then gets a
// 12-byte frame header: a 4-byte payload size and an 8-byte timestamp.
void VelkNvEncoder::AppendIvfHeaders(std::vector<uint8_t>& data, uint32_t frameSize, uint64_t timestamp) {
    if (m_bWriteIVFFileHeader) {
        // IVF file header: 32 bytes, little-endian.
        data.insert(data.end(), {'D', 'K', 'I', 'F'});
        putLe16(data, 0);   // version
        putLe16(data, 32);  // header length
        data.insert(data.end(), {'A', 'V', '0', '1'});
        putLe16(data, static_cast<uint16_t>(m_nWidth));
        putLe16(data, static_cast<uint16_t>(m_nHeight));
        putLe32(data, m_initializeParams.frameRateNum);
        putLe32(data, m_initializeParams.frameRateDen);
        putLe32(data, 0xFFFF);  // frame count: not known while streaming
        putLe32(data, 0);
        m_bWriteIVFFileHeader = false;
    }
    // IVF frame header: 12 bytes.
    putLe32(data, frameSize);
    putLe64(data, timestamp);
}

void VelkNvEncoder::GetEncodedPacket(std::vector<NV_ENC_OUTPUT_PTR>& vOutputBuffer,
                                     std::vector<QarnOutputPacket>& packets, bool bOutputDelay) {
    // With the lag, m_nFramesSent 5 and lag 3 give iEnd 2, so pictures 0 and 1 are collected if
    // they have not been already.
    const int64_t iEnd = bOutputDelay ? m_nFramesSent - m_nOutputLag : m_nFramesSent;
#if QARN_NVENC_HAVE_AV1
    // IVF framing applies only to AV1 sessions constructed with useIVF.
    const bool ivf =
        m_bUseIVFContainer && qarnIsSameGuid(m_initializeParams.encodeGUID, NV_ENC_CODEC_AV1_GUID);
#else
    const bool ivf = false;
#endif
    size_t i = 0;
    // m_iGot persists across calls, so each picture is collected once and in submission order.
    for (; m_iGot < iEnd; ++m_iGot) {
        const size_t slot = static_cast<size_t>(m_iGot % m_nEncoderBuffer);
        NV_ENC_LOCK_BITSTREAM lockBitstreamData;
        std::memset(&lockBitstreamData, 0, sizeof(lockBitstreamData));
        lockBitstreamData.version = NV_ENC_LOCK_BITSTREAM_VER;
        lockBitstreamData.outputBitstream = vOutputBuffer[slot];
        // doNotWait 0 makes the lock block until the picture is finished.
        lockBitstreamData.doNotWait = 0;
        QARN_NVENC_API_CALL(_processorId, m_nvenc.nvEncLockBitstream(m_hEncoder, &lockBitstreamData));

        // Existing packet entries are reused so their data keeps its allocation. The resize after
        // the loop drops any entries beyond this call's count.
        if (packets.size() < i + 1) {
            packets.emplace_back();
        }
        QarnOutputPacket& packet = packets[i];
        packet.data.clear();
        if (ivf) {
            AppendIvfHeaders(packet.data, lockBitstreamData.bitstreamSizeInBytes,
                             lockBitstreamData.outputTimeStamp);
        }
        // Where the build asks for it, a picture whose type has the 2 bit set gets the current
        // parameter sets in front of its data.
        if (QarnNvencBuild::kSequenceParamsBeforeIntra && (lockBitstreamData.pictureType & 2) != 0) {
            GetSequenceParams(packet.data);
        }
        const uint8_t* bytes = static_cast<const uint8_t*>(lockBitstreamData.bitstreamBufferPtr);
        // The bitstream bytes are copied out before the unlock below.
        packet.data.insert(packet.data.end(), bytes, bytes + lockBitstreamData.bitstreamSizeInBytes);
        packet.timestamp = lockBitstreamData.outputTimeStamp;
        packet.duration = lockBitstreamData.outputDuration;
        packet.pictureType = lockBitstreamData.pictureType;
#if QARN_NVENC_SDK82_SESSION
        packet.pictureStruct = lockBitstreamData.pictureStruct;
        packet.frameAvgQP = lockBitstreamData.frameAvgQP;
        packet.frameSatd = lockBitstreamData.frameSatd;
#else
        packet.frameIdx = lockBitstreamData.frameIdx;
#endif
        ++i;

        QARN_NVENC_API_CALL(_processorId,
                            m_nvenc.nvEncUnlockBitstream(m_hEncoder, lockBitstreamData.outputBitstream));
        // The slot's input is unmapped only after its output has been read, which frees the slot
        // for the next round of the ring.
        if (m_vMappedInputBuffers[slot]) {
            // clang-format off
            QARN_NVENC_API_CALL(_processorId, m_nvenc.nvEncUnmapInputResource(m_hEncoder, m_vMappedInputBuffers[m_iGot % m_nEncoderBuffer]));
            // clang-format on
            m_vMappedInputBuffers[slot] = nullptr;
        }
    }
    packets.resize(i);
}

void VelkNvEncoder::GetSequenceParams(std::vector<uint8_t>& seqParams) {
    // A fixed 1024-byte buffer: inBufferSize tells NVENC the limit, spsppsSize receives the number
    // of bytes written, and only those bytes are copied.
    uint8_t spsppsData[1024];
    std::memset(spsppsData, 0, sizeof(spsppsData));
    uint32_t spsppsSize = 0;
    NV_ENC_SEQUENCE_PARAM_PAYLOAD payload;
    std::memset(&payload, 0, sizeof(payload));
    payload.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
    payload.inBufferSize = sizeof(spsppsData);
    payload.spsppsBuffer = spsppsData;
    payload.outSPSPPSPayloadSize = &spsppsSize;
    QARN_NVENC_API_CALL(_processorId, m_nvenc.nvEncGetSequenceParams(m_hEncoder, &payload));
    seqParams.assign(spsppsData, spsppsData + spsppsSize);
}

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
