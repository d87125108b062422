// One input and the thread that reads it: opens it (again after a failure, with a back-off of 1 s
// doubling to 10 s; a looping file again at its end), keeps its time stamps rising, paces a
// real-time input, and hands video packets to its stream processors and audio to its muxers.
// A file that ends without looping drains its processors and the reader is done; so does stop().
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <qarn/QarnThreadSafety.h>

#include "EngineDemuxer.h"
#include "OutputMuxer.h"
#include "StreamProcessor.h"
#include "TimestampLine.h"
#include "VelkConfig.h"
#include "VelkCounters.h"

class InputReader {
public:
    // `onDone` is called on the reader's thread when it has finished (drained or failed).
    // `index` is the input's place in the document, by which its processors know it.
    InputReader(size_t index, const VelkInputConfig& config, InputCounters& counters,
                std::vector<StreamProcessor*> processors, std::vector<OutputMuxer*> audioMuxers,
                std::function<void()> onDone);
    ~InputReader();
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

    void start();
    // Ends reading; the processors are drained before the thread finishes.
    void stop();
    void join();

    bool done() const { return _done.load(); }
    // An engine refused its configuration: the process cannot go on.
    bool failed() const { return _failed.load(); }

private:
    enum class Session { Ended, Reopen, Loop, Stopped, Failed };

    void run();
    Session readSession(EngineDemuxer& demuxer);
    bool dispatch(EngineDemuxer::Packet& packet);
    void pace(int64_t timestamp);
    // Waits up to `microseconds` or until stop(); false when stopped.
    bool sleepFor(int64_t microseconds);
    // Whether a blocking open or read is to end: stop(), or no data for the input's time-out.
    bool interrupted(const EngineDemuxer& demuxer);
    // The open input's video or audio description changed mid-stream.
    void described(const EngineDemuxer& demuxer, EngineDemuxer::Kind kind);
    // fifo_size of a UDP input: a few seconds of the stream's measured (or assumed) rate.
    std::string udpQueuePackets() const;

    const size_t _index;
    const VelkInputConfig _config;
    InputCounters& _counters;
    const std::vector<StreamProcessor*> _processors;
    const std::vector<OutputMuxer*> _audioMuxers;
    const std::function<void()> _onDone;

    // Reader thread only.
    TimestampLine _line;
    bool _paced = false;
    int64_t _paceWall = 0;
    int64_t _paceTimestamp = 0;
    uint64_t _receivedSeen = 0;   // bytes received when the interrupt last looked
    int64_t _bytesPerSecond = 0;  // the stream's rate as the last session measured it; 0: unknown

    std::atomic<int64_t> _lastActivity{0};  // monotonic microseconds; the interrupt reads it
    std::atomic<bool> _stop{false};
    std::atomic<bool> _done{false};
    std::atomic<bool> _failed{false};
    QarnMutex _sleepMutex;  // pairs with _sleep; _stop is set under it so that no wake is lost
    std::condition_variable _sleep;
    std::thread _thread;
};
