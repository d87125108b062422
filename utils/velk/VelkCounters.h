// What the pipeline counts for the statistics. Written by the pipeline threads, read by the thread
// that serves the statistics: atomics only, so that reading never waits on the pipeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

class InputCounters {
public:
    enum State { kConnecting, kConnected, kReconnecting, kEnded };

    explicit InputCounters(std::string inputUrl) : url(std::move(inputUrl)) {}
    // "standby": connected, serving processors that can switch, and on air in none of them.
    const char* stateName() const;

    const std::string url;
    std::atomic<int> state{kConnecting};
    std::atomic<bool> switchable{false};  // a source of a processor that can switch
    std::atomic<int> onAir{0};            // processors that have it on air
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> reconnects{0};
};

class OutputCounters {
public:
    OutputCounters(std::string outputId, std::string outputCodec, int outputWidth, int outputHeight)
        : id(std::move(outputId)), codec(std::move(outputCodec)), width(outputWidth), height(outputHeight) {}

    const std::string id;
    const std::string codec;
    std::atomic<int> width;  // the input's size until the first picture when the output keeps it
    std::atomic<int> height;
    std::atomic<uint64_t> frames{0};   // encoded pictures some muxer took
    std::atomic<uint64_t> bytes{0};    // their bytes
    std::atomic<uint64_t> dropped{0};  // encoded packets no muxer took
};

class ProcessorCounters {
public:
    explicit ProcessorCounters(std::string processorId) : id(std::move(processorId)) {}

    const std::string id;
    std::atomic<int> onAir{0};  // the input index on air, -1 the slate, -2 nothing
    std::atomic<uint64_t> switches{0};
};

class MuxerCounters {
public:
    // Why a muxer dropped a packet.
    enum Drop { kNone, kQueueFull, kNotOpen, kWaitingForKey, kTimestamps, kWriteFailed, kFinished };

    explicit MuxerCounters(std::string muxerUrl) : url(std::move(muxerUrl)) {}
    static const char* dropName(int reason);

    const std::string url;
    std::atomic<uint64_t> bytes{0};  // what left for the output (after libavformat's buffering)
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<int> lastDrop{kNone};  // the reason of the latest drop
};

// A rate over the last few seconds from samples of a growing count. One thread samples and reads.
class RateMeter {
public:
    // The rate covers the last `windowUs` to 1.5 x `windowUs` microseconds.
    explicit RateMeter(int64_t windowUs = 2000000) : _windowUs(windowUs) {}
    void sample(int64_t nowUs, uint64_t value);
    // Units of the count per second; 0 until two samples lie at least half a second apart.
    double perSecond() const;
    // Microseconds between the first and the last sample.
    int64_t span() const { return _samples.size() < 2 ? 0 : _samples.back().first - _samples.front().first; }

private:
    int64_t _windowUs;
    std::deque<std::pair<int64_t, uint64_t>> _samples;
};
