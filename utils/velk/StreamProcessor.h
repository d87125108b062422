// One stream processor: one engine that decodes the video of the source on air once and encodes it
// for every output of the processor; its sink hands the encoded packets to the muxers that carry
// them. A processor with backups or a slate picks its source on air with a SourceSelector: the
// sources it does not show stay open ("standby") with their packets kept from their last key picture,
// so that one goes on air at once; a new source starts a new engine (its first picture is a key
// picture) on a time line that continues where the last source left it, and a thread of the
// processor watches the time-outs and feeds the slate. Such a processor also encodes the audio of
// its muxers, which copied audio could not carry across a switch.
// The input threads and the processor's thread drive the engine under the processor's lock; the main
// thread only leaves a new configuration for it, which takes effect at the next packet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <qarn/QarnThreadSafety.h>

#include "AudioDecoder.h"
#include "AudioEncoder.h"
#include "EngineDemuxer.h"
#include "EngineOutputSink.h"
#include "EnginePlugin.h"
#include "OutputMuxer.h"
#include "OutputTimeline.h"
#include "SlatePicture.h"
#include "SourceSelector.h"
#include "VelkConfig.h"
#include "VelkCounters.h"
#include "VelkEngine.h"

struct AVCodecParameters;

class StreamProcessor {
public:
    // `counters` has one entry per output of `config`, in order; `inputs` the counters of every input
    // of the document; `progress` counts every encoded picture of the process.
    StreamProcessor(std::string processorId, const VelkProcessorConfig& config, const EnginePlugin& plugin,
                    std::string pciBusId, std::vector<OutputCounters*> counters,
                    std::vector<InputCounters*> inputs, ProcessorCounters& processorCounters,
                    std::atomic<uint64_t>& progress);
    ~StreamProcessor();
    StreamProcessor(const StreamProcessor&) = delete;
    StreamProcessor& operator=(const StreamProcessor&) = delete;

    // Adds a muxer slot that takes an output's packets. Before start() only.
    void route(const std::string& outputId, OutputMuxer* muxer, int slot);
    // The time line of an output (null for an id the processor does not have). Its stamps carry on
    // after `lastDts` (see OutputTimeline::continueAfter) when set before the input starts.
    OutputTimeline* timeline(const std::string& outputId);
    // The muxer takes this processor's audio, encoded as it says. Before start() only; false with
    // `error` set when the encoder cannot be opened.
    bool routeAudio(OutputMuxer* muxer, std::string& error);
    // Whether the inputs are to hand it their audio.
    bool wantsAudio() const { return !_audioEncoders.empty(); }

    // Starts the processor's own thread, when it switches sources.
    void start();

    // Input threads, by the index of the input in the document. The input was (re)opened with this
    // video stream (time base 1/90000) and audio (null: none).
    void inputOpened(size_t input, const VelkProcessorInput& description, const AVCodecParameters* audio);
    // The open input's description changed mid-stream: its video (another codec on the same stream, a
    // size unknown at open now read from the stream) or, with `audio` set, its audio (another codec or
    // rate). A new codec is a new source for the engine (changeSource).
    void inputDescribed(size_t input, const VelkProcessorInput& description, const AVCodecParameters* audio);
    // One video packet, time stamps in 1/90000. False when the engine refused the configuration (it
    // threw); the process cannot go on with it.
    bool push(size_t input, const EngineDemuxer::Packet& packet);
    // One audio packet, time stamps in 1/90000.
    void pushAudio(size_t input, const EngineDemuxer::Packet& packet);
    // The input's reader has finished. Once every source has, the engine's pictures are delivered and
    // the engine released.
    void inputEnded(size_t input);

    // Main thread: new encoder settings of the same outputs (ids, codecs, sizes unchanged). At the next
    // packet only the encoders whose settings changed are made again; decoding goes on.
    void reconfigure(const VelkProcessorConfig& config);

private:
    class Route {
    public:
        OutputMuxer* muxer;
        int slot;
    };

    // One source of the processor: an input, by its order of preference.
    class Source {
    public:
        size_t input = 0;
        InputCounters* counters = nullptr;
        VelkProcessorInput description;
        bool opened = false;
        bool ended = false;
        std::deque<EngineDemuxer::Packet> kept;       // standby: from the last key picture on
        std::deque<EngineDemuxer::Packet> keptAudio;  // and the audio beside those pictures
        AudioDecoder audio;
        bool hasAudio = false;
    };

    class AudioRoute {
    public:
        std::unique_ptr<AudioEncoder> encoder;
        std::vector<OutputMuxer*> muxers;
    };

    int sourceOf(size_t input) const;
    bool createEngine(const VelkProcessorInput& description) REQUIRES(_mutex);
    void dropEngine() REQUIRES(_mutex);
    // The engine takes `description` as its new source (another input, the slate, another codec): it
    // delivers what it still holds of the old one and goes on with the same encoders, so that every
    // output runs on unbroken; an engine that cannot is dropped (and made anew at the next key packet).
    void changeSource(const VelkProcessorInput& description) REQUIRES(_mutex);
    void applyPending() REQUIRES(_mutex);
    void putOnAir(int source, int64_t nowUs) REQUIRES(_mutex);
    bool pushOnAir(const EngineDemuxer::Packet& packet) REQUIRES(_mutex);
    bool pushToEngine(const VelkProcessorInput& description, const EngineDemuxer::Packet& packet)
        REQUIRES(_mutex);
    void keep(Source& source, const EngineDemuxer::Packet& packet) REQUIRES(_mutex);
    void encodeAudio(Source& source, const EngineDemuxer::Packet& packet) REQUIRES(_mutex);
    void pushSlate(int64_t nowUs) REQUIRES(_mutex);
    bool makeSlate() REQUIRES(_mutex);
    void fixOutputSizes(const VelkProcessorInput& description) REQUIRES(_mutex);
    int64_t frameDuration() const REQUIRES(_mutex);
    void onPacket(size_t output, const QarnMediaPacket& packet);
    void describeRoutes(const VelkProcessorInput& description) REQUIRES(_mutex);
    void run();

    const std::string _processorId;
    const EnginePlugin& _plugin;
    const std::string _pciBusId;
    const bool _switches;
    std::vector<OutputCounters*> _counters;
    ProcessorCounters& _processorCounters;
    std::atomic<uint64_t>& _progress;
    std::vector<std::vector<Route>> _routes;                  // per output; set before start
    std::vector<std::unique_ptr<OutputTimeline>> _timelines;  // per output; placed under _mutex
    std::vector<AudioRoute> _audioEncoders;                   // set before start

    QarnMutex _mutex;
    std::vector<Source> _sources GUARDED_BY(_mutex);
    SourceSelector _selector GUARDED_BY(_mutex);
    VelkProcessorConfig _config GUARDED_BY(_mutex);
    EngineOutputSink _sink;  // called back under _mutex, from inside the engine
    std::shared_ptr<VelkEngine> _engine GUARDED_BY(_mutex);
    bool _waitForKey GUARDED_BY(_mutex) = true;
    std::unique_ptr<VelkProcessorConfig> _pending GUARDED_BY(_mutex);
    // The time line the engine is fed on: a source's stamps plus _offset; a new source on air is
    // placed one picture after the last picture that came out.
    bool _anchor GUARDED_BY(_mutex) = false;
    int64_t _offset GUARDED_BY(_mutex) = 0;
    int64_t _lastPushed GUARDED_BY(_mutex) = INT64_MIN;
    int64_t _lastPlaced GUARDED_BY(_mutex) = INT64_MIN;  // decoding stamp of the last packet, on the line
    int64_t _lastOut GUARDED_BY(_mutex) = INT64_MIN;
    bool _outputsSized GUARDED_BY(_mutex) = false;
    std::unique_ptr<SlatePicture> _slate GUARDED_BY(_mutex);
    bool _slateFailed GUARDED_BY(_mutex) = false;
    size_t _slateShown GUARDED_BY(_mutex) = 0;
    int64_t _slateNext GUARDED_BY(_mutex) = 0;   // stamp of the next slate picture
    int64_t _slateDueUs GUARDED_BY(_mutex) = 0;  // when it is due (monotonic)
    bool _stopping GUARDED_BY(_mutex) = false;
    std::condition_variable _wake;
    std::thread _thread;
};
