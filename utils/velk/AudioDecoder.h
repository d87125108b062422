// Decodes the audio of one source to PCM frames, so that it can be encoded again: copied audio
// cannot follow a switch of sources or a slate. Made anew at each open of the source. One thread.
#pragma once

#include <functional>
#include <memory>

#include "EngineDemuxer.h"

struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

class AudioDecoder {
public:
    // `pts` of a frame is in 1/90000, INT64_MIN when unknown.
    using FrameHandler = std::function<void(const AVFrame& frame, int64_t pts)>;

    AudioDecoder() = default;
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // False (and every packet ignored) when the codec cannot be decoded here.
    bool open(const AVCodecParameters* parameters);
    // One packet with time stamps in 1/90000; each decoded frame goes to `handler`.
    void decode(const EngineDemuxer::Packet& packet, const FrameHandler& handler);

private:
    AVCodecContext* _context = nullptr;
    AVPacket* _packet = nullptr;
    AVFrame* _frame = nullptr;
};
