// A client of the soft NVENC that drives it the way the engine's encoder wrapper does: a ring of
// registered input buffers and bitstream buffers of frameIntervalP + lookaheadDepth + 3 slots, a lag of one
// less, synthetic moving pictures in host memory (device memory is host memory on the soft platform).
#ifndef QARN_TESTS_SOFTNVENC_RIG_H
#define QARN_TESTS_SOFTNVENC_RIG_H

#include <nvEncodeAPI.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FfmpegTools.h"
#include "TempDir.h"

struct RigPacket {
    std::vector<uint8_t> data;
    uint64_t timeStamp = 0;
    uint64_t duration = 0;
    NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_UNKNOWN;
    NV_ENC_PIC_STRUCT pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    uint32_t frameIdx = 0;
};

struct RigSettings {
    GUID codec = NV_ENC_CODEC_H264_GUID;
    GUID preset = NV_ENC_PRESET_P1_GUID;
    NV_ENC_TUNING_INFO tuning = NV_ENC_TUNING_INFO_HIGH_QUALITY;
    NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_NV12;
    uint32_t width = 320;
    uint32_t height = 240;
    uint32_t fpsNum = 25;
    uint32_t fpsDen = 1;
    uint32_t gopLength = 25;
    int frameIntervalP = 1;
    uint32_t lookahead = 0;
    bool fields = false;
    bool olderInterface = false;  // a client of interface 8.1: legacy presets, no tuning
    uint32_t darWidth = 0;        // 0: the picture's own shape
    uint32_t darHeight = 0;
    // Last word on the configuration, after the rig's own settings.
    std::function<void(NV_ENC_CONFIG&)> adjust;
};

class SoftNvEncRig {
public:
    SoftNvEncRig();
    ~SoftNvEncRig();

    NV_ENCODE_API_FUNCTION_LIST& api() { return _api; }
    void* encoder() const { return _encoder; }

    NVENCSTATUS open(const RigSettings& settings);  // session, presets, initialize, buffers
    // Submits picture number `index` and collects with the lag; returns the nvEncEncodePicture status.
    NVENCSTATUS encodeFrame(std::vector<RigPacket>& packets, uint32_t flags = 0);
    // End of stream; collects everything.
    NVENCSTATUS endEncode(std::vector<RigPacket>& packets);
    void close();  // releases everything the way the engine does

    int slots() const { return _slots; }
    int lag() const { return _slots - 1; }
    int64_t sent() const { return _sent; }
    const NV_ENC_CONFIG& config() const { return _config; }
    void* bitstreamBuffer(int slot) const { return _bitstreams[slot]; }
    std::vector<uint8_t> sequenceParams();

    // Fills slot `slot` with moving picture number `index`.
    void fillPicture(int slot, int64_t index);
    // The same picture as ffmpeg's planar raw video of the matching format (yuv420p, yuv444p, 10-bit LE).
    std::vector<uint8_t> planarPicture(int64_t index) const;

private:
    uint32_t sample(int plane, uint32_t x, uint32_t y, int64_t index) const;
    NVENCSTATUS collect(std::vector<RigPacket>& packets, int64_t end);

    NV_ENCODE_API_FUNCTION_LIST _api{};
    void* _encoder = nullptr;
    RigSettings _settings;
    NV_ENC_CONFIG _config{};
    int _slots = 0;
    uint32_t _pitch = 0;
    uint32_t _allocHeight = 0;
    std::vector<std::vector<uint8_t>> _inputs;
    std::vector<void*> _registered;
    std::vector<void*> _mapped;
    std::vector<void*> _bitstreams;
    int64_t _sent = 0;
    int64_t _got = 0;
};

// A fresh temporary folder, removed with its files at destruction.
class TempDir : public testkit::TempDir {
public:
    TempDir() : testkit::TempDir("softnvenc-") {}
};

// Writes the packets as an elementary stream (H.264, HEVC) or an IVF file (AV1) and returns its path.
std::string writeStream(const TempDir& dir, const GUID& codec, uint32_t width, uint32_t height,
                        const std::vector<RigPacket>& packets);

struct ProbeResult {
    std::string codec;
    std::string pixFmt;
    int width = 0;
    int height = 0;
    std::string pictTypes;  // one letter per decoded frame, in display order
    std::string fieldOrder;
    std::string sampleAspectRatio;
    std::string colorPrimaries;
    std::string colorTransfer;
    std::string colorSpace;
    int interlacedFrames = 0;
};
ProbeResult probe(const std::string& path);

using testkit::decodeRaw;

// Start-code separated NAL unit types of an Annex B buffer (H.264 or HEVC numbering).
std::vector<int> nalTypes(const std::vector<uint8_t>& data, bool hevc);

#endif
