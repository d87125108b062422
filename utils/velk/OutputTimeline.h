// The time line of one output: the only place that gives an output's encoded packets their final time
// stamps, and, through offset(), the audio that muxers carry beside it. The engine's stamps come from
// the source's line (TimestampLine), which already bridges what the source does, so while they rise
// they pass with the current shift; a packet whose decoding stamp does not rise (a new engine, a
// repeated picture, a source the caller announced with newSource) starts a new stretch one frame
// interval after the last packet placed. continueAfter makes a new pipeline carry on after what an
// earlier one sent. Time stamps are in 1/90000.
// Threads: place, newSource and continueAfter from the one thread that drives the output's engine;
// offset() from any thread.
#pragma once

#include <atomic>
#include <cstdint>

class OutputTimeline {
public:
    // `frameDuration`: one picture of the output, in 1/90000 (<= 0: 25 pictures a second).
    explicit OutputTimeline(int64_t frameDuration = 0) { setFrameDuration(frameDuration); }

    void setFrameDuration(int64_t frameDuration) {
        _frameDuration = frameDuration > 0 ? frameDuration : 3600;
    }
    int64_t frameDuration() const { return _frameDuration; }

    // Nothing is placed at or before `lastDts` (the last decoding stamp an earlier pipeline or process
    // sent on this output). Before the first packet only.
    void continueAfter(int64_t lastDts) { _resume = lastDts; }
    // The same for a stamp read back from an output that keeps 33 bits of it (MPEG-TS): the first
    // packet goes after it, reckoned modulo 2^33.
    void continueAfterWrapped(int64_t lastDts33) { _resumeWrapped = lastDts33; }
    // The next packet starts a new stretch right after the last one placed, whatever its stamps.
    void newSource() { _pendingSource = true; }
    // Gives a packet its output stamps (INT64_MIN: none). False when it has none to place it by; it
    // is then dropped.
    bool place(int64_t& pts, int64_t& dts);

    // The shift of the current stretch; audio that goes with this output takes it too.
    int64_t offset() const { return _offset.load(std::memory_order_relaxed); }
    // The last decoding stamp placed; INT64_MIN before any.
    int64_t last() const { return _lastDts; }
    // Where the next picture goes when it keeps the output's pace.
    int64_t next() const;

private:
    int64_t _frameDuration = 3600;
    int64_t _resume = INT64_MIN;
    int64_t _resumeWrapped = INT64_MIN;
    bool _pendingSource = false;
    bool _anchored = false;
    int64_t _lastDts = INT64_MIN;
    std::atomic<int64_t> _offset{0};
};
