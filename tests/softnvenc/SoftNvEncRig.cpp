/*
 * Drives the soft NVENC through its function list the way an engine-side caller would, and
 * provides helpers that turn the resulting packets into files and inspect them. open() creates a
 * session, takes a preset, applies the rig settings and an optional adjust hook, initializes the
 * encoder, and builds a ring of registered host input buffers plus bitstream buffers.
 * encodeFrame() paints a synthetic moving picture into the next ring slot and submits it. It then
 * collects output only for pictures older than the lag, and endEncode() flushes whatever is still
 * held. close() releases the slots and the session, and writeStream, probe and nalTypes write
 * packets out as a file and read back ffprobe fields and NAL types.
 */
#include "SoftNvEncRig.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

// Compares every byte of the two GUIDs, not just their fields.
bool sameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// True only for the two 10-bit formats, which the rig stores in 16-bit samples.
bool wide(NV_ENC_BUFFER_FORMAT f) {
    return f == NV_ENC_BUFFER_FORMAT_YUV420_10BIT || f == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
}

// True for the 8-bit and 10-bit 4:4:4 formats, which have full-size chroma planes.
bool is444(NV_ENC_BUFFER_FORMAT f) {
    return f == NV_ENC_BUFFER_FORMAT_YUV444 || f == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
}

// Appends little-endian, low byte first, as the IVF header and frame headers below require.
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(x & 0xff);
    v.push_back(x >> 8);
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back((x >> (8 * i)) & 0xff);
}

// The structure numbers of the interface the rig's client speaks.
uint32_t structVersion(bool olderInterface, uint32_t older, uint32_t current) {
    return olderInterface ? older : current;
}

}  // namespace

// The version field must be set before the call so the library knows which table layout to fill;
// on failure the constructor throws, so no rig ever exists without a function list.
SoftNvEncRig::SoftNvEncRig() {
    _api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    if (NvEncodeAPICreateInstance(&_api) != NV_ENC_SUCCESS)
        throw std::runtime_error("NvEncodeAPICreateInstance failed");
}

// close() returns at once when no encoder is open, so destroying a rig that was never opened, or
// already closed, does nothing more.
SoftNvEncRig::~SoftNvEncRig() {
    close();
}

NVENCSTATUS SoftNvEncRig::open(const RigSettings& s) {
    _settings = s;
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
    open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    // Every rig passes the address of this one static int as its device; the shown code never
    // reads through it.
    static int fakeContext;
    open.device = &fakeContext;
    // 8 | (1 << 24) packs major 8 and minor 1 the same way NVENCAPI_VERSION packs its numbers, so
    // the session reports the 8.1 interface.
    open.apiVersion = s.olderInterface ? (8 | (1 << 24)) : NVENCAPI_VERSION;
    NVENCSTATUS st = _api.nvEncOpenEncodeSessionEx(&open, &_encoder);
    if (st != NV_ENC_SUCCESS)
        return st;

    NV_ENC_PRESET_CONFIG preset{};
    preset.version = NV_ENC_PRESET_CONFIG_VER;
    // The embedded config's version must match the interface in use before the query, because the
    // preset call fills that structure.
    preset.presetCfg.version =
        structVersion(_settings.olderInterface, QARN_NV_ENC_CONFIG_VER_8_1, NV_ENC_CONFIG_VER);
    // An 8.1 client has no tuning info, so it uses the call without the tuning argument.
    st = s.olderInterface ? _api.nvEncGetEncodePresetConfig(_encoder, s.codec, s.preset, &preset)
                          : _api.nvEncGetEncodePresetConfigEx(_encoder, s.codec, s.preset, s.tuning, &preset);
    if (st != NV_ENC_SUCCESS)
        return st;
    _config = preset.presetCfg;
    _config.gopLength = s.gopLength;
    _config.frameIntervalP = s.frameIntervalP;
    // Look-ahead is enabled only for a nonzero depth; the depth is truncated to 16 bits.
    _config.rcParams.enableLookahead = s.lookahead > 0;
    _config.rcParams.lookaheadDepth = static_cast<uint16_t>(s.lookahead);
    _config.frameFieldMode =
        s.fields ? NV_ENC_PARAMS_FRAME_FIELD_MODE_FIELD : NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
    // For all three codecs, idrPeriod equals gopLength, so every GOP starts with an IDR picture.
    // chromaFormatIDC 3 selects 4:4:4, and pixelBitDepthMinus8 2 selects 10-bit coding.
    if (sameGuid(s.codec, NV_ENC_CODEC_H264_GUID)) {
        _config.encodeCodecConfig.h264Config.idrPeriod = s.gopLength;
        if (is444(s.format))
            _config.encodeCodecConfig.h264Config.chromaFormatIDC = 3;
    } else if (sameGuid(s.codec, NV_ENC_CODEC_HEVC_GUID)) {
        _config.encodeCodecConfig.hevcConfig.idrPeriod = s.gopLength;
        if (is444(s.format))
            _config.encodeCodecConfig.hevcConfig.chromaFormatIDC = 3;
        if (wide(s.format))
            _config.encodeCodecConfig.hevcConfig.pixelBitDepthMinus8 = 2;
    } else {
        _config.encodeCodecConfig.av1Config.idrPeriod = s.gopLength;
        if (wide(s.format)) {
            _config.encodeCodecConfig.av1Config.pixelBitDepthMinus8 = 2;
            _config.encodeCodecConfig.av1Config.inputPixelBitDepthMinus8 = 2;
        }
    }
    // The hook runs after all rig settings and before initialization, so it can override any of
    // them, including values that size the ring below.
    if (s.adjust)
        s.adjust(_config);

    NV_ENC_INITIALIZE_PARAMS init{};
    init.version = structVersion(_settings.olderInterface, QARN_NV_ENC_INITIALIZE_PARAMS_VER_8_1,
                                 NV_ENC_INITIALIZE_PARAMS_VER);
    init.encodeGUID = s.codec;
    init.presetGUID = s.preset;
    init.encodeWidth = init.maxEncodeWidth = s.width;
    init.encodeHeight = init.maxEncodeHeight = s.height;
    // A zero display-aspect dimension falls back to the picture size, giving square pixels.
    init.darWidth = s.darWidth ? s.darWidth : s.width;
    init.darHeight = s.darHeight ? s.darHeight : s.height;
    init.frameRateNum = s.fpsNum;
    init.frameRateDen = s.fpsDen;
    // With enablePTD the encoder chooses each picture's type itself; pictures are not typed by the
    // caller.
    init.enablePTD = 1;
    init.tuningInfo = s.tuning;
    init.encodeConfig = &_config;
    st = _api.nvEncInitializeEncoder(_encoder, &init);
    if (st != NV_ENC_SUCCESS)
        return st;

    // The ring size is read from _config after the hook. Example: frameIntervalP 3 with look-ahead
    // 4 gives 3 + 4 + 3 = 10 slots, and the lag is 9.
    _slots = std::max(_config.frameIntervalP, 0) +
             (_config.rcParams.enableLookahead ? _config.rcParams.lookaheadDepth : 0) + 3;
    const uint32_t bytes = wide(s.format) ? 2 : 1;
    // Rounds the row size up to a multiple of 256 bytes. Example: width 320 gives 512 at 8 bits,
    // and 640 rounds to 768 at 10 bits.
    _pitch = (s.width * bytes + 255) / 256 * 256;
    _allocHeight = s.height;
    // Luma rows plus chroma rows: 4:4:4 adds two full planes, and 4:2:0 adds one interleaved UV
    // plane of half height rounded up. Example: height 240 gives 720 or 360 rows.
    const uint32_t rows = s.height + (is444(s.format) ? 2 * s.height : (s.height + 1) / 2);
    _inputs.assign(_slots, std::vector<uint8_t>(static_cast<size_t>(_pitch) * rows));
    // All handles start null before the loop, so when a creation fails part way, close() releases
    // only the entries that were filled.
    _registered.assign(_slots, nullptr);
    _mapped.assign(_slots, nullptr);
    _bitstreams.assign(_slots, nullptr);
    for (int i = 0; i < _slots; ++i) {
        NV_ENC_CREATE_BITSTREAM_BUFFER b{};
        b.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
        if ((st = _api.nvEncCreateBitstreamBuffer(_encoder, &b)) != NV_ENC_SUCCESS)
            return st;
        _bitstreams[i] = b.bitstreamBuffer;
        NV_ENC_REGISTER_RESOURCE r{};
        r.version = structVersion(_settings.olderInterface, QARN_NV_ENC_REGISTER_RESOURCE_VER_8_1,
                                  NV_ENC_REGISTER_RESOURCE_VER);
        r.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
        // The host vector itself is registered as the CUDA device pointer.
        r.resourceToRegister = _inputs[i].data();
        r.width = s.width;
        r.height = s.height;
        r.pitch = _pitch;
        r.bufferFormat = s.format;
        r.bufferUsage = NV_ENC_INPUT_IMAGE;
        if ((st = _api.nvEncRegisterResource(_encoder, &r)) != NV_ENC_SUCCESS)
            return st;
        _registered[i] = r.registeredResource;
    }
    return NV_ENC_SUCCESS;
}

uint32_t SoftNvEncRig::sample(int plane, uint32_t x, uint32_t y, int64_t index) const {
    // A gradient with a moving square, so that inter pictures have something to predict.
    const uint32_t w = _settings.width;
    const uint32_t h = _settings.height;
    if (plane == 0) {
        // The box moves 4 pixels right and 2 down per picture and wraps within width - 32.
        // Example: width 320, picture 100 gives 400 % 288 = 112. Pictures 32 pixels wide or
        // smaller keep it at 0.
        const uint32_t boxX = static_cast<uint32_t>((index * 4) % (w > 32 ? w - 32 : 1));
        const uint32_t boxY = static_cast<uint32_t>((index * 2) % (h > 32 ? h - 32 : 1));
        bool box = x >= boxX && x < boxX + 32 && y >= boxY && y < boxY + 32;
        // Luma is 235 inside the box; elsewhere it ramps from 16 to just under 216 along the
        // diagonal.
        return box ? 235 : 16 + ((x + y) * 200 / (w + h));
    }
    // Chroma coordinates are plane coordinates: U rises 128..191 across each 64 columns, and V
    // falls 128..65 down each 64 rows.
    return plane == 1 ? 128 + (x % 64) : 128 - (y % 64);
}

void SoftNvEncRig::fillPicture(int slot, int64_t index) {
    const uint32_t w = _settings.width;
    const uint32_t h = _settings.height;
    const bool w16 = wide(_settings.format);
    uint8_t* base = _inputs[slot].data();
    // Ten-bit samples are scaled to 10 bits and then placed in the top bits of a 16-bit word.
    // Example: 235 becomes 940, stored as 60160.
    auto put = [&](uint8_t* row, uint32_t x, uint32_t value) {
        if (w16)
            reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>((value << 2) << 6);
        else
            row[x] = static_cast<uint8_t>(value);
    };
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = base + static_cast<size_t>(y) * _pitch;
        for (uint32_t x = 0; x < w; ++x)
            put(row, x, sample(0, x, y, index));
    }
    // Chroma begins after _allocHeight luma rows of _pitch bytes, and in 4:4:4 the V plane follows
    // U after the same number of rows.
    uint8_t* chroma = base + static_cast<size_t>(_pitch) * _allocHeight;
    if (is444(_settings.format)) {
        for (int plane = 1; plane < 3; ++plane)
            for (uint32_t y = 0; y < h; ++y) {
                uint8_t* row = chroma + static_cast<size_t>(plane - 1) * _pitch * _allocHeight +
                               static_cast<size_t>(y) * _pitch;
                for (uint32_t x = 0; x < w; ++x)
                    put(row, x, sample(plane, x, y, index));
            }
    } else {
        // In 4:2:0 each chroma row interleaves U and V in pairs, sampled at half-resolution
        // coordinates. In 16-bit mode the put index counts 2-byte words.
        for (uint32_t y = 0; y < (h + 1) / 2; ++y) {
            uint8_t* row = chroma + static_cast<size_t>(y) * _pitch;
            for (uint32_t x = 0; x < (w + 1) / 2; ++x) {
                put(row, 2 * x, sample(1, x, y, index));
                put(row, 2 * x + 1, sample(2, x, y, index));
            }
        }
    }
}

// Unlike fillPicture, planes are packed with no row padding, and 10-bit values stay low-aligned.
// Example: 235 becomes 940, written as bytes 0xAC 0x03.
std::vector<uint8_t> SoftNvEncRig::planarPicture(int64_t index) const {
    const bool w16 = wide(_settings.format);
    const bool full = is444(_settings.format);
    std::vector<uint8_t> out;
    for (int plane = 0; plane < 3; ++plane) {
        const uint32_t w = plane && !full ? (_settings.width + 1) / 2 : _settings.width;
        const uint32_t h = plane && !full ? (_settings.height + 1) / 2 : _settings.height;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t v = sample(plane, x, y, index);
                if (w16) {
                    v <<= 2;
                    out.push_back(v & 0xff);
                    out.push_back(v >> 8);
                } else {
                    out.push_back(static_cast<uint8_t>(v));
                }
            }
    }
    return out;
}

NVENCSTATUS SoftNvEncRig::encodeFrame(std::vector<RigPacket>& packets, uint32_t flags) {
    packets.clear();
    // Ring slot reuse is safe because, after picture n is submitted, collect has drained
    // everything below n + 2 - slots. Example: with 10 slots, picture 12 goes to slot 2, whose
    // previous picture 2 was collected after picture 10 was sent.
    const int slot = static_cast<int>(_sent % _slots);
    fillPicture(slot, _sent);
    NV_ENC_MAP_INPUT_RESOURCE map{};
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = _registered[slot];
    NVENCSTATUS st = _api.nvEncMapInputResource(_encoder, &map);
    if (st != NV_ENC_SUCCESS)
        return st;
    // The mapping is kept per slot so collect can unmap it once that slot's bitstream has been
    // read.
    _mapped[slot] = map.mappedResource;
    NV_ENC_PIC_PARAMS pic{};
    pic.version =
        structVersion(_settings.olderInterface, QARN_NV_ENC_PIC_PARAMS_VER_8_1, NV_ENC_PIC_PARAMS_VER);
    pic.inputBuffer = map.mappedResource;
    pic.bufferFmt = _settings.format;
    pic.inputWidth = _settings.width;
    pic.inputHeight = _settings.height;
    pic.outputBitstream = _bitstreams[slot];
    pic.pictureStruct = _settings.fields ? NV_ENC_PIC_STRUCT_FIELD_TOP_BOTTOM : NV_ENC_PIC_STRUCT_FRAME;
    // Time stamps count pictures in units of 3600, so each packet's time stamp is frameIdx * 3600.
    pic.inputTimeStamp = static_cast<uint64_t>(_sent) * 3600;
    pic.inputDuration = 3600;
    pic.encodePicFlags = flags;
    st = _api.nvEncEncodePicture(_encoder, &pic);
    // NEED_MORE_INPUT means the encoder is holding the picture for B frames or look-ahead, so it
    // still counts as sent.
    if (st != NV_ENC_SUCCESS && st != NV_ENC_ERR_NEED_MORE_INPUT)
        return st;
    ++_sent;
    // While _sent is at most the lag, the end is not above _got and nothing is collected.
    NVENCSTATUS c = collect(packets, _sent - lag());
    // A collect error takes precedence; otherwise the submit status is returned, which may be
    // NEED_MORE_INPUT.
    return c != NV_ENC_SUCCESS ? c : st;
}

NVENCSTATUS SoftNvEncRig::endEncode(std::vector<RigPacket>& packets) {
    packets.clear();
    NV_ENC_PIC_PARAMS pic{};
    pic.version =
        structVersion(_settings.olderInterface, QARN_NV_ENC_PIC_PARAMS_VER_8_1, NV_ENC_PIC_PARAMS_VER);
    // An EOS picture carries no input and makes the encoder flush every picture it holds, so all
    // of them can be collected.
    pic.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    NVENCSTATUS st = _api.nvEncEncodePicture(_encoder, &pic);
    if (st != NV_ENC_SUCCESS)
        return st;
    return collect(packets, _sent);
}

NVENCSTATUS SoftNvEncRig::collect(std::vector<RigPacket>& packets, int64_t end) {
    // Output is read in submission order, one slot per picture. When a lock fails, _got stays on
    // that picture, so a later call starts again from it.
    for (; _got < end; ++_got) {
        const int slot = static_cast<int>(_got % _slots);
        NV_ENC_LOCK_BITSTREAM lock{};
        lock.version = structVersion(_settings.olderInterface, QARN_NV_ENC_LOCK_BITSTREAM_VER_8_1,
                                     NV_ENC_LOCK_BITSTREAM_VER);
        lock.outputBitstream = _bitstreams[slot];
        NVENCSTATUS st = _api.nvEncLockBitstream(_encoder, &lock);
        if (st != NV_ENC_SUCCESS)
            return st;
        RigPacket p;
        const uint8_t* data = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
        // The bytes are copied while the buffer is locked, because the pointer is valid only until
        // unlock.
        p.data.assign(data, data + lock.bitstreamSizeInBytes);
        p.timeStamp = lock.outputTimeStamp;
        p.duration = lock.outputDuration;
        p.type = lock.pictureType;
        p.pictureStruct = lock.pictureStruct;
        p.frameIdx = lock.frameIdx;
        packets.push_back(std::move(p));
        if ((st = _api.nvEncUnlockBitstream(_encoder, lock.outputBitstream)) != NV_ENC_SUCCESS)
            return st;
        if (_mapped[slot]) {
            if ((st = _api.nvEncUnmapInputResource(_encoder, _mapped[slot])) != NV_ENC_SUCCESS)
                return st;
            _mapped[slot] = nullptr;
        }
    }
    return NV_ENC_SUCCESS;
}

std::vector<uint8_t> SoftNvEncRig::sequenceParams() {
    std::vector<uint8_t> buffer(1024);
    uint32_t size = 0;
    NV_ENC_SEQUENCE_PARAM_PAYLOAD payload{};
    payload.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
    payload.inBufferSize = static_cast<uint32_t>(buffer.size());
    payload.spsppsBuffer = buffer.data();
    payload.outSPSPPSPayloadSize = &size;
    // A failed query yields an empty vector; otherwise the 1024-byte buffer is cut to the size
    // reported.
    if (_api.nvEncGetSequenceParams(_encoder, &payload) != NV_ENC_SUCCESS)
        return {};
    buffer.resize(size);
    return buffer;
}

void SoftNvEncRig::close() {
    if (!_encoder)
        return;
    // Each slot is released in the order unmap, unregister, destroy; the statuses are not checked.
    for (int i = 0; i < _slots; ++i) {
        if (_mapped[i])
            _api.nvEncUnmapInputResource(_encoder, _mapped[i]);
        if (_registered[i])
            _api.nvEncUnregisterResource(_encoder, _registered[i]);
        if (_bitstreams[i])
            _api.nvEncDestroyBitstreamBuffer(_encoder, _bitstreams[i]);
    }
    _mapped.clear();
    _registered.clear();
    _bitstreams.clear();
    _api.nvEncDestroyEncoder(_encoder);
    // Nulling the handle makes a second close, including the one in the destructor, return
    // immediately.
    _encoder = nullptr;
}

std::string writeStream(const TempDir& dir, const GUID& codec, uint32_t width, uint32_t height,
                        const std::vector<RigPacket>& packets) {
    const bool av1 = sameGuid(codec, NV_ENC_CODEC_AV1_GUID);
    const bool hevc = sameGuid(codec, NV_ENC_CODEC_HEVC_GUID);
    std::string path = dir.path() + (av1 ? "/out.ivf" : hevc ? "/out.hevc" : "/out.h264");
    std::vector<uint8_t> bytes;
    // The IVF header is 32 bytes: magic, version 0, header size, fourcc, 16-bit size, a fixed 25/1
    // time base regardless of the settings, the frame count, and 4 unused bytes.
    if (av1) {
        const char* magic = "DKIF";
        bytes.insert(bytes.end(), magic, magic + 4);
        put16(bytes, 0);
        put16(bytes, 32);
        const char* fourcc = "AV01";
        bytes.insert(bytes.end(), fourcc, fourcc + 4);
        put16(bytes, static_cast<uint16_t>(width));
        put16(bytes, static_cast<uint16_t>(height));
        put32(bytes, 25);
        put32(bytes, 1);
        put32(bytes, static_cast<uint32_t>(packets.size()));
        put32(bytes, 0);
    }
    uint64_t n = 0;
    for (const RigPacket& p : packets) {
        // Each IVF frame gets a 12-byte header holding its size and a 64-bit time stamp equal to
        // its position. H.264 and HEVC packets are written back to back with no framing added.
        if (av1) {
            put32(bytes, static_cast<uint32_t>(p.data.size()));
            put32(bytes, static_cast<uint32_t>(n & 0xffffffff));
            put32(bytes, static_cast<uint32_t>(n >> 32));
        }
        bytes.insert(bytes.end(), p.data.begin(), p.data.end());
        ++n;
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

ProbeResult probe(const std::string& path) {
    ProbeResult r;
    for (const auto& entry : testkit::probeEntries(
             path, {"-show_entries",
                    "stream=codec_name,pix_fmt,width,height,field_order,sample_aspect_ratio,color_primaries,"
                    "color_transfer,color_space",
                    "-show_entries", "frame=pict_type,interlaced_frame"})) {
        // Stream keys are overwritten, so the last value reported wins. Each frame entry adds one
        // letter to pictTypes, or '?' when empty, and adds its interlaced flag to the count.
        const std::string& key = entry.first;
        const std::string& value = entry.second;
        if (key == "codec_name")
            r.codec = value;
        else if (key == "pix_fmt")
            r.pixFmt = value;
        else if (key == "width")
            r.width = std::atoi(value.c_str());
        else if (key == "height")
            r.height = std::atoi(value.c_str());
        else if (key == "field_order")
            r.fieldOrder = value;
        else if (key == "sample_aspect_ratio")
            r.sampleAspectRatio = value;
        else if (key == "color_primaries")
            r.colorPrimaries = value;
        else if (key == "color_transfer")
            r.colorTransfer = value;
        else if (key == "color_space")
            r.colorSpace = value;
        else if (key == "pict_type")
            r.pictTypes += value.empty() ? '?' : value[0];
        else if (key == "interlaced_frame")
            r.interlacedFrames += std::atoi(value.c_str());
    }
    return r;
}

std::vector<int> nalTypes(const std::vector<uint8_t>& d, bool hevc) {
    std::vector<int> types;
    // Stopping at i + 3 ensures the header byte after 00 00 01 exists. A four-byte start code
    // matches one byte later.
    for (size_t i = 0; i + 3 < d.size(); ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // H.264 takes the low 5 bits, so 0x67 gives 7; HEVC takes bits 1..6, so 0x40 gives 32.
            types.push_back(hevc ? (d[i + 3] >> 1) & 0x3f : d[i + 3] & 0x1f);
            // Together with the loop increment this moves i onto the header byte, so the same
            // start code is not matched again.
            i += 2;
        }
    }
    return types;
}
