// One output of the transcoder as libavformat writes it: a file, a UDP/SRT stream, HLS, RTMP. It
// carries one video stream per output id it names and, when asked, the audio of its first output's
// input. The header is written once every video stream has its first packet (which also gives the
// parameter sets that some formats need up front); writes go through libavformat's interleaving.
// An output that cannot be opened or keeps refusing writes is closed and opened again after a
// back-off (1 s doubling to 10 s), from its next key packets.
// Thread-safe: every stream processor and input reader feeding it may call it at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <qarn/QarnThreadSafety.h>

#include "EngineDemuxer.h"
#include "QarnMediaPacket.h"
#include "VelkConfig.h"
#include "VelkCounters.h"

struct AVFormatContext;
struct AVCodecParameters;
struct AVPacket;

class OutputMuxer {
public:
    OutputMuxer(const VelkMuxerConfig& config, MuxerCounters& counters);
    ~OutputMuxer();
    OutputMuxer(const OutputMuxer&) = delete;
    OutputMuxer& operator=(const OutputMuxer&) = delete;

    const VelkMuxerConfig& config() const { return _config; }

    // The slot of an output id in this muxer, -1 when the muxer does not carry it.
    int slotOf(const std::string& outputId) const;
    // The encoded size and rate of a slot, known once its input is open; before the header only.
    void describeVideo(int slot, int videoCodec, int width, int height, const QarnRational& frameRate);
    // The input's audio, given by the input at each open; the first one before the header is kept.
    void describeAudio(const AVCodecParameters* parameters, const QarnRational& timeBase);

    // False when the packet could not be written (the muxer is failing or the time stamps run back).
    bool writeVideo(int slot, const QarnMediaPacket& packet);
    // An audio packet with time stamps in 1/90000; dropped before the header.
    void writeAudio(const EngineDemuxer::Packet& packet);

    // Writes the trailer and closes the output. Nothing is written afterwards. False when a started
    // output could not be completed (the trailer or the last bytes did not reach it).
    bool finish();

private:
    class Slot {
    public:
        std::string id;
        int videoCodec = -1;
        int width = 0;
        int height = 0;
        QarnRational frameRate;
        std::vector<uint8_t> extradata;
        std::vector<AVPacket*> waiting;  // packets before the header, owned
        int64_t lastDts = INT64_MIN;     // in the stream's time base, after the header
    };

    bool readyForHeader() const REQUIRES(_mutex);
    // Whether a failed output may be tried again now; then it starts over from its header.
    bool retryDue() REQUIRES(_mutex);
    void close() REQUIRES(_mutex);
    bool writeHeader() REQUIRES(_mutex);
    bool write(AVPacket* packet, int streamIndex, int64_t& lastDts) REQUIRES(_mutex);
    void fail(const char* what, int code) REQUIRES(_mutex);

    const VelkMuxerConfig _config;
    MuxerCounters& _counters;
    const std::string _format;

    QarnMutex _mutex;
    std::vector<Slot> _slots GUARDED_BY(_mutex);
    AVCodecParameters* _audio GUARDED_BY(_mutex) = nullptr;
    QarnRational _audioTimeBase GUARDED_BY(_mutex);
    int64_t _audioLastDts GUARDED_BY(_mutex) = INT64_MIN;
    AVFormatContext* _context GUARDED_BY(_mutex) = nullptr;
    bool _headerWritten GUARDED_BY(_mutex) = false;
    bool _failed GUARDED_BY(_mutex) = false;
    int64_t _retryAtUs GUARDED_BY(_mutex) = 0;
    int64_t _backoffUs GUARDED_BY(_mutex) = 0;
    int _writeErrorsInARow GUARDED_BY(_mutex) = 0;
    bool _finished GUARDED_BY(_mutex) = false;
};
