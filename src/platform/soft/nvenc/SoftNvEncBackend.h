// One libavcodec encoder standing in for the hardware: libx264 (H.264), libx265 (HEVC), libaom-av1 (AV1),
// opened from an NVENC configuration with every setting mapped as closely as that encoder allows.
// Pictures go in as host-memory planes in an NVENC buffer format; packets come out in coding order.
// Single-threaded use; the session serialises calls.
#ifndef QARN_SOFT_NVENC_BACKEND_H
#define QARN_SOFT_NVENC_BACKEND_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SoftNvEncPresets.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace softnvenc {

struct BackendParams {
    Codec codec = Codec::None;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frameRateNum = 30;
    uint32_t frameRateDen = 1;
    uint32_t darWidth = 0;
    uint32_t darHeight = 0;
    int presetLevel = 4;  // 1 fastest .. 7 best
    NV_ENC_TUNING_INFO tuning = NV_ENC_TUNING_INFO_HIGH_QUALITY;
    NV_ENC_CONFIG config{};
    bool tenBit = false;
    bool chroma444 = false;
};

struct BackendPacket {
    std::vector<uint8_t> data;
    int64_t order = 0;  // submission index of the picture
    NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_UNKNOWN;
};

class SoftNvEncBackend {
public:
    ~SoftNvEncBackend();

    // Opens the encoder; on failure returns null and says why in *error.
    static std::unique_ptr<SoftNvEncBackend> open(const BackendParams& params, std::string* error);

    // Encodes one picture read from host memory in an NVENC buffer format: luma at `base`, chroma planes at
    // the offsets the format's layout gives for `pitch` and `allocHeight`. `order` is its submission index.
    bool send(const uint8_t* base, uint32_t pitch, uint32_t allocHeight, NV_ENC_BUFFER_FORMAT format,
              int64_t order, bool forceKey, bool topFieldFirst);
    // Asks for every held picture.
    bool flush();
    // The next finished packet, if any.
    bool receive(BackendPacket* packet);

    // Parameter sets in Annex B form (SPS, PPS, and VPS for HEVC; the sequence header OBU for AV1).
    // Empty for AV1 until the first key frame came out.
    const std::vector<uint8_t>& parameterSets() const { return _parameterSets; }
    // For AV1 before the first key frame: the sequence header of a twin encoder fed one blank picture
    // (the header depends on the settings only). False when that fails.
    bool probeParameterSets();

private:
    SoftNvEncBackend() = default;
    // Repeats the last row and column of a w x h picture into the coded size.
    void padEdges(AVFrame* frame, int w, int h);
    void noteAv1SequenceHeader(const uint8_t* data, size_t size);

    BackendParams _params;
    AVCodecContext* _ctx = nullptr;
    AVFrame* _frame = nullptr;
    AVPacket* _packet = nullptr;
    std::vector<uint8_t> _parameterSets;
};

}  // namespace softnvenc

#endif
