// Reads the packets of one input (a file or any URL libavformat opens): the best video stream, and
// on request the first audio stream. H.264 and HEVC packets come out in Annex B form, as a hardware
// decoder's parser wants them. Not thread-safe; the interrupt callback may be called during any
// blocking call and ends it when it returns true.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QarnRational.h"
#include "VelkProcessorInput.h"

struct AVFormatContext;
struct AVBSFContext;
struct AVCodecContext;
struct AVCodecParserContext;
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
        // Video: describe() changed with this packet (the stream's codec changed, or a size unknown at
        // open was read from the stream); audio: audioParameters() changed (another codec or rate).
        bool described = false;
    };

    enum class Result { Packet, End, Failed, Damaged };

    class Options {
    public:
        bool audio = false;                         // also deliver the first audio stream
        std::map<std::string, std::string> format;  // libavformat/protocol options (timeout, ...)
        std::function<bool()> interrupt;            // true ends a blocking open or read
        int program = -1;  // MPEG-TS program number whose video to take; -1: the best video of any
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
    // Bytes received from the input so far, opening included (what the container reader has taken in);
    // may be called from the interrupt callback.
    uint64_t bytesReceived() const;

    // The next packet. With `synthesizeTimestamps`, a video packet without pts gets its dts or,
    // lacking that too, the previous time stamp plus one frame. Damaged: the container could not be
    // read at this point (error set) and reading may go on; Failed: reading cannot go on.
    Result read(Packet& packet, bool synthesizeTimestamps, std::string& error);

private:
    static int onInterrupt(void* opaque);
    // The filter that gives the video stream's codec Annex B packets (none for other codecs).
    bool setUpFilter(std::string& error);
    // Follows the video stream's description: a new codec, a size learnt from the packets; true when
    // describe() changed.
    bool followVideo(const std::vector<uint8_t>& bytes);
    bool followAudio();
    bool receiveFiltered(Packet& packet, bool synthesizeTimestamps, std::string& error, bool& got);
    void take(AVPacket* source, Packet& packet, bool synthesizeTimestamps);

    AVCodecParserContext* _sizeParser = nullptr;  // while the video's size is unknown
    AVCodecContext* _sizeParserContext = nullptr;
    int _videoCodecId = 0;  // the AVCodecID the filter and parser were made for
    int _audioCodecId = 0;
    int _audioSampleRate = 0;
    int _audioChannels = 0;
    bool _describedPending = false;
    std::unique_ptr<Packet> _held;  // the start of another codec, cut off the packet before it  // the
                                    // video's codec changed: the next video packet says so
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
