// Encodes one line of audio (AAC) from whatever PCM the sources on air give: resampled to the
// configured rate and channels, placed by its time stamps, with silence where nothing came (a slate,
// a gap between sources) and overlaps cut, so that the encoded audio rises without gaps or steps
// back and stays with the video it was stamped against. One thread at a time (the caller's lock).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "EngineDemuxer.h"
#include "VelkConfig.h"

struct AVAudioFifo;
struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class AudioEncoder {
public:
    // Gets every encoded packet, time stamps in 1/90000.
    using PacketHandler = std::function<void(const EngineDemuxer::Packet& packet)>;

    AudioEncoder(const VelkAudioEncoding& encoding, PacketHandler handler);
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    // Opens the encoder; false with `error` set when it cannot.
    bool open(std::string& error);
    const VelkAudioEncoding& encoding() const { return _encoding; }
    // The encoded stream as a muxer declares it, and its time base; valid after open().
    const AVCodecParameters* parameters() const { return _parameters; }

    // PCM that starts at `pts` (1/90000, on the output's line).
    void push(const AVFrame& frame, int64_t pts);
    // Silence up to `pts`, where no source gives audio (a slate). Starts the line when it has none.
    void fillTo(int64_t pts);

private:
    bool resamplerFor(const AVFrame& frame);
    void appendSilence(int64_t samples);
    void encodeReady(bool flush);

    const VelkAudioEncoding _encoding;
    const PacketHandler _handler;
    AVCodecContext* _context = nullptr;
    AVCodecParameters* _parameters = nullptr;
    SwrContext* _resampler = nullptr;
    int _resamplerFormat = -1;
    int _resamplerRate = 0;
    int _resamplerChannels = 0;
    AVAudioFifo* _fifo = nullptr;
    AVFrame* _frame = nullptr;
    AVPacket* _packet = nullptr;
    bool _started = false;
    int64_t _fifoEnd = 0;  // the sample (at the output rate) that follows what the fifo holds
};
