// Reads the video packets of one input file with libavformat. H.264 and HEVC packets come out in
// Annex B form, as a hardware decoder's parser wants them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VelkProcessorInput.h"

struct AVFormatContext;
struct AVBSFContext;
struct AVPacket;

class EngineHostDemuxer {
public:
    class Packet {
    public:
        std::vector<uint8_t> data;
        int64_t pts = INT64_MIN;  // INT64_MIN: no time stamp
        int64_t dts = INT64_MIN;
        bool keyFrame = false;
    };

    EngineHostDemuxer() = default;
    ~EngineHostDemuxer();
    EngineHostDemuxer(const EngineHostDemuxer&) = delete;
    EngineHostDemuxer& operator=(const EngineHostDemuxer&) = delete;

    // Opens the file and picks its best video stream. False with `error` set on failure.
    bool open(const std::string& path, std::string& error);

    // The container and the chosen video stream as the engine sees them.
    VelkProcessorInput describe() const;

    // The next video packet. With `synthesizeTimestamps`, a packet without pts gets its dts or, lacking
    // that too, the previous time stamp plus one frame. False at the end of the input or on an error
    // (then `error` is set).
    bool read(Packet& packet, bool synthesizeTimestamps, std::string& error);

private:
    bool receiveFiltered(Packet& packet, bool synthesizeTimestamps, std::string& error, bool& got);
    void take(AVPacket* source, Packet& packet, bool synthesizeTimestamps);

    AVFormatContext* _format = nullptr;
    AVBSFContext* _filter = nullptr;
    AVPacket* _packet = nullptr;
    int _streamIndex = -1;
    bool _inputDone = false;
    int64_t _lastTimestamp = INT64_MIN;
    int64_t _frameDuration = 0;  // in the stream's time base; 0 when unknown
};
