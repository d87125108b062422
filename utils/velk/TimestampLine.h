// Keeps the time stamps of one source on one rising line whatever the source does, before they reach
// an engine: a new source (an input opened again, another input put on air) and any jump of the
// source's stamps (back by any amount, or forward by more than a few frame intervals) start a new
// stretch placed just after what was given out, so that one engine always sees a steady clock.
// Video and audio are watched apart: when one of them jumps it opens the new stretch, and the other
// follows into it when its own stamps jump (or at once after newSource), so their distance holds
// across the seam. Time stamps are in 1/90000. One thread uses it.
#pragma once

#include <cstdint>

class TimestampLine {
public:
    enum Kind { kVideo = 0, kAudio = 1 };

    // Where the line starts: 0 for a job, the wall clock for a live channel, so that a restarted
    // process carries on after what the one before it sent.
    explicit TimestampLine(int64_t origin = 0) : _origin(origin) {}

    // The next packets come from a new source (or a new session of the same one): both kinds move to
    // a new stretch, whatever their stamps.
    void newSource();
    // The source's video frame interval; it sets how far forward a jump must go to count.
    void setFrameDuration(int64_t duration) { _frameDuration = duration > 0 ? duration : kDefaultFrame; }
    // The shift to add to a packet of `kind` whose decoding time stamp is `stamp` (INT64_MIN: none,
    // then its presentation time stamp stands in; with neither, the kind's current shift).
    int64_t offsetFor(Kind kind, int64_t stamp);
    // Notes the end of a packet given out (its time stamp plus duration, on the line).
    void advance(int64_t end);
    // The end of the last packet given out, on the line; INT64_MIN before any.
    int64_t end() const { return _end; }

    static constexpr int64_t kDefaultFrame = 3600;  // 25 pictures a second

private:
    bool jumped(Kind kind, int64_t delta) const;

    class Follower {
    public:
        int64_t stretch = -1;        // the stretch it is in; -1 before its first packet
        int64_t offset = 0;          // that stretch's shift
        int64_t lastIn = INT64_MIN;  // its last stamp as read
        bool mustMove = true;        // after newSource: the next packet leaves the current stretch
    };

    const int64_t _origin;
    int64_t _frameDuration = kDefaultFrame;
    int64_t _latest = -1;  // the newest stretch and its shift
    int64_t _latestOffset = 0;
    int64_t _firstOfSource = 0;  // the first stretch opened since the last newSource
    Follower _kinds[2];
    int64_t _end = INT64_MIN;
};
