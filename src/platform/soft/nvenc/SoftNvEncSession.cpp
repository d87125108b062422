/*
 * Implements the NVENC session calls on top of one software backend, checking every request
 * against the capability and preset tables before acting. Input resources, their mappings and
 * output bitstream buffers live in maps whose keys are the addresses of the objects they own, and
 * those addresses double as the client's handles. encodePicture sends a mapped picture to the
 * backend, records its metadata in _inside under its submission order and appends its output
 * buffer to _pending. collect then hands each finished packet to the front pending buffer, marks
 * that buffer Ready, and lockBitstream/unlockBitstream pass it to the client and free it again. An
 * end-of-stream picture flushes and drops the backend, and the next picture or sequence-header
 * request reopens it. Calls that touch session state take _mutex; the capability and preset
 * queries do not.
 */
#include "SoftNvEncSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "QarnSoftNv.h"
#include "SoftNvEncVersion.h"

namespace softnvenc {

namespace {

bool is444(NV_ENC_BUFFER_FORMAT f) {
    return f == NV_ENC_BUFFER_FORMAT_YUV444 || f == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
}

bool isTenBit(NV_ENC_BUFFER_FORMAT f) {
    return f == NV_ENC_BUFFER_FORMAT_YUV420_10BIT || f == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
}

// Ten-bit formats store each sample in two bytes, so a 1920-wide YUV420_10BIT row needs at least
// 3840 bytes.
uint32_t widthInBytes(NV_ENC_BUFFER_FORMAT f, uint32_t w) {
    return isTenBit(f) ? 2 * w : w;
}

bool supportedInput(NV_ENC_BUFFER_FORMAT f) {
    return f == NV_ENC_BUFFER_FORMAT_NV12 || f == NV_ENC_BUFFER_FORMAT_YUV420_10BIT ||
           f == NV_ENC_BUFFER_FORMAT_YUV444 || f == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
}

// Errors go to stderr only; the client sees just the returned status.
void note(const std::string& text) {
    std::fprintf(stderr, "softnvenc: %s\n", text.c_str());
}

}  // namespace

// The first argument is ignored. Only the exact value "submitted" makes lockBitstream echo the
// client's frameIdx; the default "count" reports the submission index instead.
SoftNvEncSession::SoftNvEncSession(void*, uint32_t apiVersion) : _apiVersion(apiVersion) {
    qarnSoftCounterAdd("nvenc.session.opened", 1);
    _echoFrameIdx = std::string(qarnSoftSetting("QARN_SOFT_NVENC_FRAME_INDEX", "count")) == "submitted";
}

// Counts the mappings, registrations and bitstream buffers still held when the session ends.
SoftNvEncSession::~SoftNvEncSession() {
    // The driver releases whatever the client left behind; these counters show what that was.
    qarnSoftCounterAdd("nvenc.released_with_session",
                       static_cast<int64_t>(_mapped.size() + _registered.size() + _bitstreams.size()));
    qarnSoftCounterAdd("nvenc.session.destroyed", 1);
}

// Picks which of the two accepted struct versions applies, depending on whether the client uses
// the older interface.
bool SoftNvEncSession::structOk(uint32_t version, uint32_t olderExpected, uint32_t expected) const {
    return versionOk(version, olderInterface() ? olderExpected : expected);
}

// Takes no lock, because it reads only the tables and settings. A codec missing from the settings
// and a capability missing from kCaps both give INVALID_PARAM.
NVENCSTATUS SoftNvEncSession::getEncodeCaps(const GUID& codecGuid, NV_ENC_CAPS_PARAM* param, int* value) {
    if (!param || !value)
        return NV_ENC_ERR_INVALID_PTR;
    if (!versionOk(param->version, NV_ENC_CAPS_PARAM_VER))
        return NV_ENC_ERR_INVALID_VERSION;
    Codec codec = codecFromGuid(codecGuid);
    if (codec == Codec::None)
        return NV_ENC_ERR_INVALID_PARAM;
    if (!capabilityValue(codec, param->capsToQuery, value))
        return NV_ENC_ERR_INVALID_PARAM;
    return NV_ENC_SUCCESS;
}

// The presetCfg version must match the client's interface family as well. Without tuning, a legacy
// preset uses its implied tuning and a P preset uses HIGH_QUALITY, so an older client asking for
// HQ gets level 7 with HIGH_QUALITY.
NVENCSTATUS SoftNvEncSession::getPresetConfig(const GUID& codecGuid, const GUID& preset, bool withTuning,
                                              NV_ENC_TUNING_INFO tuning, NV_ENC_PRESET_CONFIG* config) {
    if (!config)
        return NV_ENC_ERR_INVALID_PTR;
    if (!versionOk(config->version, NV_ENC_PRESET_CONFIG_VER) ||
        !structOk(config->presetCfg.version, QARN_NV_ENC_CONFIG_VER_8_1, QARN_NV_ENC_CONFIG_VER_12_1))
        return NV_ENC_ERR_INVALID_VERSION;
    Codec codec = codecFromGuid(codecGuid);
    if (codec == Codec::None)
        return NV_ENC_ERR_INVALID_PARAM;
    int level = 0;
    NV_ENC_TUNING_INFO implied = NV_ENC_TUNING_INFO_UNDEFINED;
    bool legacy = false;
    if (!presetLevel(preset, &level, &implied, &legacy))
        return NV_ENC_ERR_INVALID_PARAM;
    // The P presets came with interface 10; the older ones are known only to older clients.
    if (legacy != olderInterface())
        return NV_ENC_ERR_INVALID_PARAM;
    if (withTuning) {
        // Only values strictly between UNDEFINED and COUNT are accepted.
        if (tuning <= NV_ENC_TUNING_INFO_UNDEFINED || tuning >= NV_ENC_TUNING_INFO_COUNT)
            return NV_ENC_ERR_INVALID_PARAM;
    } else {
        tuning = legacy ? implied : NV_ENC_TUNING_INFO_HIGH_QUALITY;
    }
    fillPresetConfig(codec, level, tuning, &config->presetCfg);
    return NV_ENC_SUCCESS;
}

// Checks everything before touching _params, so a rejected call leaves the session uninitialized
// and may be repeated. Tuning comes from the preset for legacy presets and from the client for P
// presets, with UNDEFINED falling back to HIGH_QUALITY.
NVENCSTATUS SoftNvEncSession::initialize(const NV_ENC_INITIALIZE_PARAMS* p) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!p)
        return NV_ENC_ERR_INVALID_PTR;
    if (!structOk(p->version, QARN_NV_ENC_INITIALIZE_PARAMS_VER_8_1, QARN_NV_ENC_INITIALIZE_PARAMS_VER_12_1))
        return NV_ENC_ERR_INVALID_VERSION;
    if (_initialized)
        return NV_ENC_ERR_INVALID_CALL;
    Codec codec = codecFromGuid(p->encodeGUID);
    if (codec == Codec::None)
        return NV_ENC_ERR_INVALID_PARAM;
    int level = 0;
    NV_ENC_TUNING_INFO implied = NV_ENC_TUNING_INFO_UNDEFINED;
    bool legacy = false;
    if (!presetLevel(p->presetGUID, &level, &implied, &legacy) || legacy != olderInterface())
        return NV_ENC_ERR_INVALID_PARAM;
    if (p->enableEncodeAsync || p->enableMEOnlyMode || p->enableOutputInVidmem)
        return NV_ENC_ERR_UNSUPPORTED_PARAM;
    NV_ENC_TUNING_INFO tuning = legacy ? implied : p->tuningInfo;
    if (tuning == NV_ENC_TUNING_INFO_UNDEFINED)
        tuning = NV_ENC_TUNING_INFO_HIGH_QUALITY;
    // A capability missing from kCaps reads as 0, because v starts at 0 and capabilityValue leaves
    // it alone on failure.
    auto cap = [codec](NV_ENC_CAPS c) {
        int v = 0;
        capabilityValue(codec, c, &v);
        return v;
    };
    // With the H.264 defaults the accepted width runs from 145 to 4096, so 144 and 4097 are both
    // rejected; settings can move these limits.
    if (p->encodeWidth == 0 || p->encodeHeight == 0 ||
        p->encodeWidth > uint32_t(cap(NV_ENC_CAPS_WIDTH_MAX)) ||
        p->encodeHeight > uint32_t(cap(NV_ENC_CAPS_HEIGHT_MAX)) ||
        p->encodeWidth < uint32_t(cap(NV_ENC_CAPS_WIDTH_MIN)) ||
        p->encodeHeight < uint32_t(cap(NV_ENC_CAPS_HEIGHT_MIN)))
        return NV_ENC_ERR_INVALID_PARAM;
    // A maximum of 0 means none was given and is not checked.
    if (p->maxEncodeWidth && p->maxEncodeWidth < p->encodeWidth)
        return NV_ENC_ERR_INVALID_PARAM;
    if (p->maxEncodeHeight && p->maxEncodeHeight < p->encodeHeight)
        return NV_ENC_ERR_INVALID_PARAM;
    if (p->frameRateNum == 0 || p->frameRateDen == 0)
        return NV_ENC_ERR_INVALID_PARAM;

    BackendParams params;
    params.codec = codec;
    params.width = p->encodeWidth;
    params.height = p->encodeHeight;
    params.frameRateNum = p->frameRateNum;
    params.frameRateDen = p->frameRateDen;
    params.darWidth = p->darWidth;
    params.darHeight = p->darHeight;
    params.presetLevel = level;
    params.tuning = tuning;
    // A client configuration is copied whole; otherwise the preset configuration is built at the
    // current version.
    if (p->encodeConfig) {
        if (!structOk(p->encodeConfig->version, QARN_NV_ENC_CONFIG_VER_8_1, QARN_NV_ENC_CONFIG_VER_12_1))
            return NV_ENC_ERR_INVALID_VERSION;
        params.config = *p->encodeConfig;
    } else {
        params.config.version = NV_ENC_CONFIG_VER;
        fillPresetConfig(codec, level, tuning, &params.config);
    }
    NV_ENC_CONFIG& c = params.config;
    // The input format follows from the codec configuration, as NVENC derives the coded format from it.
    switch (codec) {
        case Codec::H264:
            params.chroma444 = c.encodeCodecConfig.h264Config.chromaFormatIDC == 3;
            break;
        case Codec::Hevc:
            params.chroma444 = c.encodeCodecConfig.hevcConfig.chromaFormatIDC == 3;
            params.tenBit = c.encodeCodecConfig.hevcConfig.pixelBitDepthMinus8 == 2;
            break;
        case Codec::Av1:
            if (c.encodeCodecConfig.av1Config.chromaFormatIDC != 1)
                return NV_ENC_ERR_INVALID_PARAM;
            params.tenBit = c.encodeCodecConfig.av1Config.pixelBitDepthMinus8 == 2;
            break;
        default:
            break;
    }
    if (params.chroma444 && !cap(NV_ENC_CAPS_SUPPORT_YUV444_ENCODE))
        return NV_ENC_ERR_INVALID_PARAM;
    if (params.tenBit && !cap(NV_ENC_CAPS_SUPPORT_10BIT_ENCODE))
        return NV_ENC_ERR_INVALID_PARAM;
    // frameIntervalP counts the B-frames plus the reference, so with the H.264 default of 4
    // B-frames the largest accepted value is 5.
    if (c.frameIntervalP > cap(NV_ENC_CAPS_NUM_MAX_BFRAMES) + 1)
        return NV_ENC_ERR_INVALID_PARAM;
    if (c.frameFieldMode == NV_ENC_PARAMS_FRAME_FIELD_MODE_FIELD && !cap(NV_ENC_CAPS_SUPPORT_FIELD_ENCODING))
        return NV_ENC_ERR_INVALID_PARAM;
    if (c.rcParams.enableLookahead && !cap(NV_ENC_CAPS_SUPPORT_LOOKAHEAD))
        return NV_ENC_ERR_INVALID_PARAM;
    if (c.rcParams.enableTemporalAQ && !cap(NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ))
        return NV_ENC_ERR_INVALID_PARAM;
    if (tuning == NV_ENC_TUNING_INFO_LOSSLESS && !cap(NV_ENC_CAPS_SUPPORT_LOSSLESS_ENCODE))
        return NV_ENC_ERR_INVALID_PARAM;
    // If the backend fails to open, _initialized stays false and initialize may be called again.
    _params = params;
    _codec = codec;
    NVENCSTATUS status = openBackend();
    if (status != NV_ENC_SUCCESS)
        return status;
    _initialized = true;
    return NV_ENC_SUCCESS;
}

// Every backend failure is reported as INVALID_PARAM, with the reason only on stderr. A new
// backend starts a new stream, so _headersSent is cleared and the next IDR can carry parameter
// sets again.
NVENCSTATUS SoftNvEncSession::openBackend() {
    std::string error;
    _backend = SoftNvEncBackend::open(_params, &error);
    if (!_backend) {
        note(error);
        return NV_ENC_ERR_INVALID_PARAM;
    }
    _headersSent = false;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS SoftNvEncSession::createBitstreamBuffer(NV_ENC_CREATE_BITSTREAM_BUFFER* p) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!p)
        return NV_ENC_ERR_INVALID_PTR;
    if (!versionOk(p->version, NV_ENC_CREATE_BITSTREAM_BUFFER_VER))
        return NV_ENC_ERR_INVALID_VERSION;
    if (!_initialized)
        return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
    // The handle is the buffer's own address. No data pointer is given out here; the data becomes
    // reachable only through lockBitstream.
    auto buffer = std::make_unique<Bitstream>();
    void* handle = buffer.get();
    _bitstreams.emplace(handle, std::move(buffer));
    p->bitstreamBuffer = handle;
    p->bitstreamBufferPtr = nullptr;
    qarnSoftCounterAdd("nvenc.bitstream.created", 1);
    return NV_ENC_SUCCESS;
}

NVENCSTATUS SoftNvEncSession::destroyBitstreamBuffer(NV_ENC_OUTPUT_PTR buffer) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _bitstreams.find(buffer);
    if (it == _bitstreams.end())
        return NV_ENC_ERR_INVALID_PARAM;
    // A picture still on its way keeps its place in the queue; its packet is dropped when it comes.
    std::replace(_pending.begin(), _pending.end(), it->second.get(), static_cast<Bitstream*>(nullptr));
    _bitstreams.erase(it);
    qarnSoftCounterAdd("nvenc.bitstream.destroyed", 1);
    return NV_ENC_SUCCESS;
}

NVENCSTATUS SoftNvEncSession::registerResource(NV_ENC_REGISTER_RESOURCE* p) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!p)
        return NV_ENC_ERR_INVALID_PTR;
    if (!structOk(p->version, QARN_NV_ENC_REGISTER_RESOURCE_VER_8_1, QARN_NV_ENC_REGISTER_RESOURCE_VER_12_1))
        return NV_ENC_ERR_INVALID_VERSION;
    if (p->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR) {
        note("only CUDA device pointers can be registered");
        return NV_ENC_ERR_UNIMPLEMENTED;
    }
    if (!p->resourceToRegister)
        return NV_ENC_ERR_INVALID_PTR;
    // The pitch must hold at least one full row, for example 3840 bytes for a 1920-wide 10-bit
    // picture.
    if (p->bufferUsage != NV_ENC_INPUT_IMAGE || !supportedInput(p->bufferFormat) || p->width == 0 ||
        p->height == 0 || p->pitch < widthInBytes(p->bufferFormat, p->width))
        return NV_ENC_ERR_INVALID_PARAM;
    auto res = std::make_unique<Registered>();
    res->base = static_cast<uint8_t*>(p->resourceToRegister);
    res->width = p->width;
    res->height = p->height;
    res->pitch = p->pitch;
    res->format = p->bufferFormat;
    void* handle = res.get();
    _registered.emplace(handle, std::move(res));
    p->registeredResource = handle;
    qarnSoftCounterAdd("nvenc.resource.registered", 1);
    return NV_ENC_SUCCESS;
}

NVENCSTATUS SoftNvEncSession::unregisterResource(NV_ENC_REGISTERED_PTR resource) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _registered.find(resource);
    if (it == _registered.end())
        return NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
    // Unregistering also drops the resource's mapping, so its mapped handle stops being valid.
    if (it->second->mapped) {
        _mapped.erase(it->second->mapped);
        qarnSoftCounterAdd("nvenc.resource.unmapped", 1);
    }
    _registered.erase(it);
    qarnSoftCounterAdd("nvenc.resource.unregistered", 1);
    return NV_ENC_SUCCESS;
}

NVENCSTATUS SoftNvEncSession::mapInputResource(NV_ENC_MAP_INPUT_RESOURCE* p) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!p)
        return NV_ENC_ERR_INVALID_PTR;
    if (!versionOk(p->version, NV_ENC_MAP_INPUT_RESOURCE_VER))
        return NV_ENC_ERR_INVALID_VERSION;
    auto it = _registered.find(p->registeredResource);
    if (it == _registered.end())
        return NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
    // A resource can be mapped only once at a time; a second map fails until it is unmapped.
    if (it->second->mapped)
        return NV_ENC_ERR_MAP_FAILED;
    auto m = std::make_unique<Mapped>();
    m->resource = it->second.get();
    void* handle = m.get();
    _mapped.emplace(handle, std::move(m));
    it->second->mapped = handle;
    p->mappedResource = handle;
    p->mappedBufferFmt = it->second->format;
    qarnSoftCounterAdd("nvenc.resource.mapped", 1);
    return NV_ENC_SUCCESS;
}

NVENCSTATUS SoftNvEncSession::unmapInputResource(NV_ENC_INPUT_PTR mapped) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _mapped.find(mapped);
    if (it == _mapped.end())
        return NV_ENC_ERR_RESOURCE_NOT_MAPPED;
    it->second->resource->mapped = nullptr;
    _mapped.erase(it);
    qarnSoftCounterAdd("nvenc.resource.unmapped", 1);
    return NV_ENC_SUCCESS;
}

// Decides whether the parameter sets go in front of a packet. AV1 never gets them. disableSPSPPS
// overrides everything, the per-picture OUTPUT_SPSPPS flag comes next, and after that only IDR
// pictures qualify. With repeatSPSPPS off, only the first IDR since the backend opened gets them.
bool SoftNvEncSession::inBandHeaders(const Picture& picture, NV_ENC_PIC_TYPE type) const {
    if (_codec == Codec::Av1)
        return false;  // the sequence header is already in every key temporal unit
    const bool disabled = _codec == Codec::H264 ? _params.config.encodeCodecConfig.h264Config.disableSPSPPS
                                                : _params.config.encodeCodecConfig.hevcConfig.disableSPSPPS;
    const bool repeat = _codec == Codec::H264 ? _params.config.encodeCodecConfig.h264Config.repeatSPSPPS
                                              : _params.config.encodeCodecConfig.hevcConfig.repeatSPSPPS;
    if (disabled)
        return false;
    if (picture.withHeaders)
        return true;
    if (type != NV_ENC_PIC_TYPE_IDR)
        return false;
    return repeat || !_headersSent;
}

// Returns 0 when intra refresh is off or the codec is AV1, and collect then leaves P pictures as
// P.
uint32_t SoftNvEncSession::intraRefreshPeriod() const {
    const NV_ENC_CODEC_CONFIG& cc = _params.config.encodeCodecConfig;
    if (_codec == Codec::H264 && cc.h264Config.enableIntraRefresh)
        return cc.h264Config.intraRefreshPeriod;
    if (_codec == Codec::Hevc && cc.hevcConfig.enableIntraRefresh)
        return cc.hevcConfig.intraRefreshPeriod;
    return 0;
}

// Drains every packet the backend has finished. Buffers are filled in submission order, but
// packets arrive in coding order, so with B-frames the buffer of one picture may carry another
// picture's packet. Timestamp, duration and frameIdx come from the packet's own picture, looked up
// in _inside by order.
NVENCSTATUS SoftNvEncSession::collect() {
    BackendPacket packet;
    while (_backend && _backend->receive(&packet)) {
        if (_pending.empty()) {
            note("encoder produced a packet without a waiting buffer");
            return NV_ENC_ERR_GENERIC;
        }
        auto pic = _inside.find(packet.order);
        if (pic == _inside.end()) {
            note("encoder produced a packet for an unknown picture");
            return NV_ENC_ERR_GENERIC;
        }
        Bitstream* out = _pending.front();
        _pending.pop_front();
        // With intra refresh NVENC marks the first picture of every refresh wave, counted from the IDR.
        if (packet.type == NV_ENC_PIC_TYPE_IDR) {
            _lastIdrOrder = packet.order;
        } else if (packet.type == NV_ENC_PIC_TYPE_INTRA_REFRESH || packet.type == NV_ENC_PIC_TYPE_P) {
            const uint32_t period = intraRefreshPeriod();
            // With an IDR at order 10 and a period of 30, the packets at orders 40 and 70 become
            // INTRA_REFRESH and the others stay P. The order difference counts every submission, B
            // pictures included.
            const bool waveStart = period > 0 && (packet.order - _lastIdrOrder) % period == 0;
            packet.type = waveStart ? NV_ENC_PIC_TYPE_INTRA_REFRESH : NV_ENC_PIC_TYPE_P;
        }
        qarnSoftCounterAdd("nvenc.picture.encoded", 1);
        // The packet is still consumed, so the buffers queued behind it stay lined up.
        if (!out) {  // its buffer was destroyed meanwhile
            _inside.erase(pic);
            continue;
        }
        out->data.clear();
        if (inBandHeaders(pic->second, packet.type)) {
            const std::vector<uint8_t>& ps = _backend->parameterSets();
            out->data.insert(out->data.end(), ps.begin(), ps.end());
            _headersSent = true;
        }
        out->data.insert(out->data.end(), packet.data.begin(), packet.data.end());
        out->timeStamp = pic->second.timeStamp;
        out->duration = pic->second.duration;
        out->frameIdx = pic->second.frameIdx;
        out->pictureStruct = pic->second.pictureStruct;
        out->type = packet.type;
        out->state = BufferState::Ready;
        _inside.erase(pic);
    }
    return NV_ENC_SUCCESS;
}

NVENCSTATUS SoftNvEncSession::encodePicture(const NV_ENC_PIC_PARAMS* p) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!p)
        return NV_ENC_ERR_INVALID_PTR;
    if (!structOk(p->version, QARN_NV_ENC_PIC_PARAMS_VER_8_1, QARN_NV_ENC_PIC_PARAMS_VER_12_1))
        return NV_ENC_ERR_INVALID_VERSION;
    if (!_initialized)
        return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
    // An end-of-stream picture drains everything still held. Any buffer left pending afterwards is
    // reported as an error.
    if (p->encodePicFlags & NV_ENC_PIC_FLAG_EOS) {
        if (_backend) {
            if (!_backend->flush())
                return NV_ENC_ERR_GENERIC;
            NVENCSTATUS status = collect();
            if (status != NV_ENC_SUCCESS)
                return status;
            // Dropping the backend makes the next picture reopen it through openBackend, which
            // also clears _headersSent.
            _backend.reset();  // a later picture starts a new stream
        }
        if (!_pending.empty()) {
            note("pictures left without output after the end of stream");
            return NV_ENC_ERR_GENERIC;
        }
        return NV_ENC_SUCCESS;
    }
    auto mapped = _mapped.find(p->inputBuffer);
    if (mapped == _mapped.end())
        return NV_ENC_ERR_INVALID_PARAM;
    auto out = _bitstreams.find(p->outputBitstream);
    if (out == _bitstreams.end())
        return NV_ENC_ERR_INVALID_PARAM;
    if (out->second->state != BufferState::Free) {
        note("bitstream buffer submitted again before its output was unlocked");
        return NV_ENC_ERR_INVALID_CALL;
    }
    const Registered& in = *mapped->second->resource;
    // The picture size must equal the encode size exactly, while the registered buffer may be
    // larger.
    if (p->inputWidth != _params.width || p->inputHeight != _params.height || in.width < _params.width ||
        in.height < _params.height)
        return NV_ENC_ERR_INVALID_PARAM;
    if (p->bufferFmt != in.format || is444(in.format) != _params.chroma444 ||
        isTenBit(in.format) != _params.tenBit)
        return NV_ENC_ERR_INVALID_PARAM;
    const bool fieldMode = _params.config.frameFieldMode == NV_ENC_PARAMS_FRAME_FIELD_MODE_FIELD;
    // Field structures are accepted only when the configuration is in field mode.
    if (p->pictureStruct != NV_ENC_PIC_STRUCT_FRAME &&
        !(fieldMode && (p->pictureStruct == NV_ENC_PIC_STRUCT_FIELD_TOP_BOTTOM ||
                        p->pictureStruct == NV_ENC_PIC_STRUCT_FIELD_BOTTOM_TOP)))
        return NV_ENC_ERR_INVALID_PARAM;
    if (!_backend) {
        NVENCSTATUS status = openBackend();
        if (status != NV_ENC_SUCCESS)
            return status;
    }
    // _submitted keeps counting across backend reopenings, so the orders used as keys in _inside
    // stay unique.
    const int64_t order = _submitted;
    Picture pic;
    pic.timeStamp = p->inputTimeStamp;
    pic.duration = p->inputDuration;
    pic.frameIdx = _echoFrameIdx ? p->frameIdx : static_cast<uint32_t>(order);
    pic.pictureStruct = p->pictureStruct;
    pic.withHeaders = (p->encodePicFlags & NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) != 0;
    const bool forceKey = (p->encodePicFlags & (NV_ENC_PIC_FLAG_FORCEINTRA | NV_ENC_PIC_FLAG_FORCEIDR)) != 0;
    // The registered height is passed as the allocation height, from which the backend locates the
    // chroma planes. Frames and top-first fields are both sent as top field first.
    if (!_backend->send(in.base, in.pitch, in.height, in.format, order, forceKey,
                        p->pictureStruct != NV_ENC_PIC_STRUCT_FIELD_BOTTOM_TOP))
        return NV_ENC_ERR_GENERIC;
    // Bookkeeping is done only after the send succeeds, so a rejected picture leaves nothing
    // waiting.
    ++_submitted;
    _inside.emplace(order, pic);
    out->second->state = BufferState::Pending;
    _pending.push_back(out->second.get());
    qarnSoftCounterAdd("nvenc.picture.submitted", 1);
    NVENCSTATUS status = collect();
    if (status != NV_ENC_SUCCESS)
        return status;
    // NEED_MORE_INPUT is returned while any buffer, including those of earlier pictures, still
    // waits. With B-frames the first pictures usually get it.
    return _pending.empty() ? NV_ENC_SUCCESS : NV_ENC_ERR_NEED_MORE_INPUT;
}

NVENCSTATUS SoftNvEncSession::lockBitstream(NV_ENC_LOCK_BITSTREAM* p) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!p)
        return NV_ENC_ERR_INVALID_PTR;
    if (!structOk(p->version, QARN_NV_ENC_LOCK_BITSTREAM_VER_8_1, QARN_NV_ENC_LOCK_BITSTREAM_VER_12_1))
        return NV_ENC_ERR_INVALID_VERSION;
    auto it = _bitstreams.find(p->outputBitstream);
    if (it == _bitstreams.end())
        return NV_ENC_ERR_INVALID_PARAM;
    Bitstream& b = *it->second;
    // A buffer moves Free to Pending to Ready to Locked and back to Free; lock succeeds only from
    // Ready.
    switch (b.state) {
        case BufferState::Free:
            return NV_ENC_ERR_INVALID_PARAM;
        case BufferState::Locked:
            return NV_ENC_ERR_INVALID_CALL;
        case BufferState::Pending:
            if (p->doNotWait)
                return NV_ENC_ERR_LOCK_BUSY;
            // Its picture is held until more input (or an end of stream) arrives; waiting cannot end.
            note("lock of a bitstream buffer whose picture needs more input first");
            qarnSoftCounterAdd("nvenc.bitstream.lock_refused", 1);
            return NV_ENC_ERR_INVALID_CALL;
        case BufferState::Ready:
            break;
    }
    b.state = BufferState::Locked;
    // The pointer stays valid until unlockBitstream clears the data. numSlices, hwEncodeStatus,
    // frameAvgQP and frameSatd below are fixed values, not measurements.
    p->bitstreamBufferPtr = b.data.data();
    p->bitstreamSizeInBytes = static_cast<uint32_t>(b.data.size());
    p->outputTimeStamp = b.timeStamp;
    p->outputDuration = b.duration;
    p->pictureType = b.type;
    p->pictureStruct = b.pictureStruct;
    p->frameIdx = b.frameIdx;
    p->numSlices = 1;
    p->hwEncodeStatus = 2;
    p->frameAvgQP = 0;
    p->frameSatd = 0;
    qarnSoftCounterAdd("nvenc.bitstream.locked", 1);
    qarnSoftCounterAdd("nvenc.picture.delivered", 1);
    return NV_ENC_SUCCESS;
}

NVENCSTATUS SoftNvEncSession::unlockBitstream(NV_ENC_OUTPUT_PTR buffer) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _bitstreams.find(buffer);
    if (it == _bitstreams.end())
        return NV_ENC_ERR_INVALID_PARAM;
    if (it->second->state != BufferState::Locked)
        return NV_ENC_ERR_INVALID_CALL;
    it->second->state = BufferState::Free;
    it->second->data.clear();
    qarnSoftCounterAdd("nvenc.bitstream.unlocked", 1);
    return NV_ENC_SUCCESS;
}

// Reopens the backend if an end of stream dropped it. For AV1 before the first key frame the
// header comes from probeParameterSets. A buffer that is too small gives NOT_ENOUGH_BUFFER, and
// the output size is then left unwritten.
NVENCSTATUS SoftNvEncSession::getSequenceParams(NV_ENC_SEQUENCE_PARAM_PAYLOAD* p) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!p)
        return NV_ENC_ERR_INVALID_PTR;
    if (!versionOk(p->version, NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER))
        return NV_ENC_ERR_INVALID_VERSION;
    if (!_initialized)
        return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
    if (!p->spsppsBuffer || !p->outSPSPPSPayloadSize)
        return NV_ENC_ERR_INVALID_PTR;
    if (!_backend) {
        NVENCSTATUS status = openBackend();
        if (status != NV_ENC_SUCCESS)
            return status;
    }
    if (!_backend->probeParameterSets()) {
        note("no sequence header from the encoder");
        return NV_ENC_ERR_GENERIC;
    }
    const std::vector<uint8_t>& ps = _backend->parameterSets();
    if (ps.size() > p->inBufferSize)
        return NV_ENC_ERR_NOT_ENOUGH_BUFFER;
    std::memcpy(p->spsppsBuffer, ps.data(), ps.size());
    *p->outSPSPPSPayloadSize = static_cast<uint32_t>(ps.size());
    return NV_ENC_SUCCESS;
}

// Both streams are accepted and ignored.
NVENCSTATUS SoftNvEncSession::setIOCudaStreams(NV_ENC_CUSTREAM_PTR, NV_ENC_CUSTREAM_PTR) {
    // Work is synchronous with the calls, so any stream is as good as another.
    return NV_ENC_SUCCESS;
}

}  // namespace softnvenc
