// One stream processor: one engine that decodes the video of one input once and encodes it for
// every output of the processor; its sink hands the encoded packets to the muxers that carry them.
// The engine is driven only by the thread of the processor's input (pushPacket, drain); the main
// thread only leaves a new configuration for it, which takes effect at the next packet.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <qarn/QarnThreadSafety.h>

#include "EngineDemuxer.h"
#include "EngineOutputSink.h"
#include "EnginePlugin.h"
#include "OutputMuxer.h"
#include "OutputTimeline.h"
#include "VelkConfig.h"
#include "VelkCounters.h"
#include "VelkEngine.h"

class StreamProcessor {
public:
    // `counters` has one entry per output of `config`, in order; `progress` counts every encoded
    // picture of the process.
    StreamProcessor(std::string processorId, const VelkProcessorConfig& config, const EnginePlugin& plugin,
                    std::string pciBusId, std::vector<OutputCounters*> counters,
                    std::atomic<uint64_t>& progress);
    ~StreamProcessor();
    StreamProcessor(const StreamProcessor&) = delete;
    StreamProcessor& operator=(const StreamProcessor&) = delete;

    // Adds a muxer slot that takes an output's packets. Before the input starts only.
    void route(const std::string& outputId, OutputMuxer* muxer, int slot);
    // The time line of an output (null for an id the processor does not have). Its stamps carry on
    // after `lastDts` (see OutputTimeline::continueAfter) when set before the input starts.
    OutputTimeline* timeline(const std::string& outputId);

    // Input thread: the input was (re)opened with this video stream (time base 1/90000). A stream of
    // another codec or size gets a fresh engine; the old one is drained first.
    void inputOpened(const VelkProcessorInput& input);
    // Input thread: one video packet, time stamps in 1/90000. False when the engine refused the
    // configuration (it threw); the process cannot go on with it.
    bool push(const EngineDemuxer::Packet& packet);
    // Input thread: delivers what the engine still holds and releases it.
    void drain();

    // Main thread: new encoder settings of the same outputs (ids, codecs, sizes unchanged).
    void reconfigure(const VelkProcessorConfig& config);

private:
    class Route {
    public:
        OutputMuxer* muxer;
        int slot;
    };

    bool createEngine();
    void onPacket(size_t output, const QarnMediaPacket& packet);
    void describeRoutes();

    const std::string _processorId;
    const EnginePlugin& _plugin;
    const std::string _pciBusId;
    std::vector<OutputCounters*> _counters;
    std::atomic<uint64_t>& _progress;
    std::vector<std::vector<Route>> _routes;                  // per output; set before the input starts
    std::vector<std::unique_ptr<OutputTimeline>> _timelines;  // per output

    // Input thread only.
    VelkProcessorConfig _config;
    VelkProcessorInput _input;
    EngineOutputSink _sink;
    std::shared_ptr<VelkEngine> _engine;
    bool _waitForKey = true;

    QarnMutex _pendingMutex;
    std::unique_ptr<VelkProcessorConfig> _pending GUARDED_BY(_pendingMutex);
};
