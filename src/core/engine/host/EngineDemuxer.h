// Reads the packets of one input (a file or any URL libavformat opens): the best video stream, and
// on request the first audio stream. H.264 and HEVC packets come out in Annex B form, as a hardware
// decoder's parser wants them. Not thread-safe; the interrupt callback may be called during any
// blocking call and ends it when it returns true.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QarnRational.h"
#include "VelkProcessorInput.h"

struct AVFormatContext;
struct AVBSFContext;
struct AVPacket;
struct AVCodecParameters;

class EngineDemuxer {
public:
    enum class Kind { Video, Audio };

    class Packet {
    public:
        Kind kind = Kind::Video;
        std::vector<uint8_t> data;
        int64_t pts = INT64_MIN;  // INT64_MIN: no time stamp
        int64_t dts = INT64_MIN;
        int64_t duration = 0;
        QarnRational timeBase;  // of pts, dts and duration
        bool keyFrame = false;
        bool corrupt = false;  // the demuxer flagged the packet as damaged
    };

    enum class Result { Packet, End, Failed, Damaged };

    class Options {
    public:
        bool audio = false;                         // also deliver the first audio stream
        std::map<std::string, std::string> format;  // libavformat/protocol options (timeout, ...)
        std::function<bool()> interrupt;            // true ends a blocking open or read
    };

    EngineDemuxer() = default;
    ~EngineDemuxer();
    EngineDemuxer(const EngineDemuxer&) = delete;
    EngineDemuxer& operator=(const EngineDemuxer&) = delete;

    // Opens the input and picks its best video stream. False with `error` set on failure.
    bool open(const std::string& url, std::string& error) { return open(url, Options(), error); }
    bool open(const std::string& url, const Options& options, std::string& error);

    // The container and the chosen video stream as the engine sees them.
    VelkProcessorInput describe() const;
    // The audio stream's parameters and time base; null without audio (or when not asked for).
    const AVCodecParameters* audioParameters() const;
    QarnRational audioTimeBase() const;
    // One video frame in the video stream's time base; 0 when unknown.
    int64_t frameDuration() const { return _frameDuration; }
    // Bytes of every packet read from the container so far, all streams.
    uint64_t bytesRead() const { return _bytesRead; }

    // The next packet. With `synthesizeTimestamps`, a video packet without pts gets its dts or,
    // lacking that too, the previous time stamp plus one frame. Damaged: the container could not be
    // read at this point (error set) and reading may go on; Failed: reading cannot go on.
    Result read(Packet& packet, bool synthesizeTimestamps, std::string& error);

private:
    static int onInterrupt(void* opaque);
    bool receiveFiltered(Packet& packet, bool synthesizeTimestamps, std::string& error, bool& got);
    void take(AVPacket* source, Packet& packet, bool synthesizeTimestamps);

    AVFormatContext* _format = nullptr;
    AVBSFContext* _filter = nullptr;
    AVPacket* _packet = nullptr;
    std::function<bool()> _interrupt;
    int _streamIndex = -1;
    int _audioIndex = -1;
    bool _inputDone = false;
    int64_t _lastTimestamp = INT64_MIN;
    int64_t _frameDuration = 0;  // in the stream's time base; 0 when unknown
    uint64_t _bytesRead = 0;
};
