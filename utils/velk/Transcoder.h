// The whole pipeline of one configuration document: a reader thread per input, an engine per stream
// processor, the muxers. Made and driven by the main thread; the pipeline threads report through
// the counters, which the statistics read at any time, and through `wake` when a reader is done.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EnginePlugin.h"
#include "InputReader.h"
#include "OutputMuxer.h"
#include "StreamProcessor.h"
#include "VelkConfig.h"
#include "VelkCounters.h"

class Transcoder {
public:
    // Where each output's time line stands (its last decoding stamp, by output id): the new pipeline's
    // outputs carry on after it, and finish() leaves their own there. Owned by the caller, who keeps it
    // across pipelines.
    using TimelineEnds = std::map<std::string, int64_t>;

    Transcoder(const VelkConfig& config, const EnginePlugin& plugin, const std::string& pciBusId,
               const std::string& name, std::atomic<uint64_t>& progress, std::function<void()> wake,
               TimelineEnds* ends = nullptr);
    ~Transcoder();
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    void start();
    // Every reader stops and drains its engines; done() follows.
    void stop();
    // Every reader has finished: its input ended, it was stopped, or an engine failed.
    bool done() const;
    bool failed() const;
    // Joins the readers and finishes every muxer (trailers written), giving up on an output that is
    // not done by `deadlineUs` (monotonic microseconds); false when one could not be completed.
    bool finish(int64_t deadlineUs);

    // Hands the changed processors of a document of the same shape (VelkConfig::sameShape) their
    // new settings; inputs and muxers carry on.
    void reconfigure(const VelkConfig& config);

    const VelkConfig& config() const { return _config; }
    const std::vector<std::unique_ptr<InputCounters>>& inputCounters() const { return _inputCounters; }
    const std::vector<std::unique_ptr<OutputCounters>>& outputCounters() const { return _outputCounters; }
    const std::vector<std::unique_ptr<MuxerCounters>>& muxerCounters() const { return _muxerCounters; }
    const std::vector<std::unique_ptr<ProcessorCounters>>& processorCounters() const {
        return _processorCounters;
    }

private:
    VelkConfig _config;
    TimelineEnds* _ends;
    std::vector<std::unique_ptr<InputCounters>> _inputCounters;
    std::vector<std::unique_ptr<OutputCounters>> _outputCounters;
    std::vector<std::unique_ptr<MuxerCounters>> _muxerCounters;
    std::vector<std::unique_ptr<ProcessorCounters>> _processorCounters;
    std::vector<std::unique_ptr<OutputMuxer>> _muxers;
    std::vector<std::unique_ptr<StreamProcessor>> _processors;
    std::vector<std::unique_ptr<InputReader>> _readers;
};
