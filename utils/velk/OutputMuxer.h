// One output of the transcoder as libavformat writes it: a file, a UDP/SRT/TCP stream, HLS, RTMP. It
// carries one video stream per output id it names and, when asked, the audio of its first output's
// input. The pipeline only queues packets; a thread of the muxer's own opens the output, writes the
// header once every video stream has its first key packet (which also gives the parameter sets that
// some formats need up front), and writes through libavformat's interleaving. So a slow, blocked or
// failing output never holds up the pipeline or the other muxers: when its queue is full or it is not
// open, it drops its own packets (a video stream then waits for its next key packet), counts each with
// its reason and logs the start and the end of every such stretch once. An output that cannot be
// opened or keeps refusing writes is closed and opened again after a back-off (1 s doubling to 10 s,
// reset once bytes leave again). Every open and write can be interrupted: finish() ends the muxer by
// its deadline whatever the output does.
// Recordings (every format but MPEG-TS and HLS) start at time 0. An HLS playlist that is there already
// is carried on: its media sequence and segment numbers go on after a discontinuity tag, its segments
// are deleted as they leave the list, and a live channel's playlist never ends. Segments are named
// after the playlist ("tv1.m3u8": "tv1-0.ts", "tv1-1.ts", ...), so that playlists can share a folder.
// Thread-safe: the threads of the pipeline may queue at once; finish() from the thread that owns it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <qarn/QarnThreadSafety.h>

#include "EngineDemuxer.h"
#include "OutputTimeline.h"
#include "QarnRational.h"
#include "VelkConfig.h"
#include "VelkCounters.h"

struct AVFormatContext;
struct AVCodecParameters;
struct AVIOContext;
struct AVPacket;

class OutputMuxer {
public:
    // The thread starts at once; it opens the output. `live`: the pipeline runs a live channel, whose
    // HLS playlist never ends.
    OutputMuxer(const VelkMuxerConfig& config, MuxerCounters& counters, bool live = false);
    // Finishes (see finish) if that was not done.
    ~OutputMuxer();
    OutputMuxer(const OutputMuxer&) = delete;
    OutputMuxer& operator=(const OutputMuxer&) = delete;

    const VelkMuxerConfig& config() const { return _config; }

    // The slot of an output id in this muxer, -1 when the muxer does not carry it.
    int slotOf(const std::string& outputId) const;
    // The encoded size and rate of a slot, known once its input is open; used at the next header.
    void describeVideo(int slot, int videoCodec, int width, int height, const QarnRational& frameRate);
    // The input's audio, given by the input at each open; the one known at the header is carried.
    void describeAudio(const AVCodecParameters* parameters, const QarnRational& timeBase);
    // The time line whose shift the audio takes: that of the muxer's first output. Before packets flow.
    void followTimeline(const OutputTimeline* timeline) { _audioTimeline = timeline; }

    // Queues one encoded video packet of a slot, time stamps already placed on its output's line, in
    // 1/90000. False when the muxer did not take it (counted as dropped, with the reason).
    bool writeVideo(int slot, const uint8_t* data, int size, int64_t pts, int64_t dts, bool key);
    // Queues an audio packet, time stamps in 1/90000 on the source's line; dropped before the header.
    void writeAudio(const EngineDemuxer::Packet& packet);

    // Takes no more packets, writes what is queued and the trailer, and closes the output; gives up
    // at `deadlineUs` (monotonic microseconds), interrupting whatever the output is doing. False when
    // a started recording (a file) could not be completed, or could not take everything it was given.
    bool finish(int64_t deadlineUs);
    // finish without waiting: the thread winds down on its own; finish() then collects it.
    void beginFinish();

private:
    class Slot {
    public:
        // As described (guarded by _mutex).
        int videoCodec = -1;
        int width = 0;
        int height = 0;
        QarnRational frameRate;
        bool needKey = true;  // a dropped packet: the stream waits for its next key packet
        // Muxer thread only.
        std::vector<uint8_t> extradata;
        std::vector<AVPacket*> waiting;  // packets before the header, owned
        int64_t lastDts = INT64_MIN;     // in the stream's time base, after the header
    };
    class Item {
    public:
        AVPacket* packet;
        int stream;  // a slot, or the slot count for the audio
    };

    void run();
    bool openOutput();
    bool waitForRetry();
    void process(Item& item);
    bool readyForHeader() const;
    bool writeHeader();
    bool write(AVPacket* packet, int streamIndex, int64_t& lastDts);
    void fail(const char* what, int code);
    void close();
    bool finishOutput();
    void countWritten();
    bool enqueue(AVPacket* packet, int stream, bool key);
    void drop(MuxerCounters::Drop reason) REQUIRES(_mutex);
    void dropOnThread(MuxerCounters::Drop reason);
    void endWriterEpisode();
    static int onInterrupt(void* opaque);
    static int onCloseSegment(AVFormatContext* context, AVIOContext* io);

    const VelkMuxerConfig _config;
    MuxerCounters& _counters;
    const std::string _format;
    const bool _zeroStart;  // recordings start at 0
    const bool _file;       // a local file (or HLS folder): what it misses is lost for good
    const bool _live;
    const OutputTimeline* _audioTimeline = nullptr;

    QarnMutex _mutex;
    std::condition_variable _wake;  // a packet was queued, or the muxer is to finish
    std::deque<Item> _queue GUARDED_BY(_mutex);
    size_t _queuedBytes GUARDED_BY(_mutex) = 0;
    std::vector<Slot> _slots;  // descriptions and needKey guarded by _mutex, the rest the thread's
    AVCodecParameters* _audio GUARDED_BY(_mutex) = nullptr;
    QarnRational _audioTimeBase GUARDED_BY(_mutex);
    bool _accepting GUARDED_BY(_mutex) = true;  // open or opening: packets are taken
    std::atomic<int64_t> _openingSinceUs{0};    // an open under way since; 0: none
    bool _finishing GUARDED_BY(_mutex) = false;
    bool _threadDone GUARDED_BY(_mutex) = false;
    MuxerCounters::Drop _episode GUARDED_BY(_mutex) = MuxerCounters::kNone;  // drops since the last take
    uint64_t _episodeDrops GUARDED_BY(_mutex) = 0;

    std::atomic<bool> _abort{false};         // finish's deadline passed: every blocking call ends
    std::atomic<bool> _finishingNow{false};  // _finishing, for the interrupt callback
    std::atomic<int64_t> _ioSince{0};        // when the write under way began; 0: none (or an open)
    bool _complete GUARDED_BY(_mutex) = true;
    bool _reportedDrops = false;  // finish() told of the drops

    // Muxer thread only.
    AVIOContext* _io = nullptr;
    AVFormatContext* _context = nullptr;
    AVCodecParameters* _headerAudio = nullptr;
    QarnRational _headerAudioTimeBase;
    bool _opened = false;
    bool _headerWritten = false;
    int64_t _zero = 0;  // subtracted from every stamp of a recording
    int64_t _audioLastDts = INT64_MIN;
    int64_t _retryAtUs = 0;
    int64_t _backoffUs = 0;
    int _writeErrorsInARow = 0;
    int64_t _lastWritten = 0;  // bytes the open output had sent when last counted
    std::string _lastFailure;  // the failure logged last; the same one again is only counted
    MuxerCounters::Drop _writerEpisode =
        MuxerCounters::kNone;  // drops of the writing side since the last write
    uint64_t _writerEpisodeDrops = 0;

    std::thread _thread;
};
