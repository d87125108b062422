// Keeps an input's time stamps on one rising line across loops, reconnects and jumps of the source:
// each session (an open of the input) is shifted so that it starts just after what came before.
// Time stamps are in 1/90000. One thread uses it.
#pragma once

#include <cstdint>

class TimestampLine {
public:
    // Where the line starts: 0 for a job, the wall clock for a live channel, so that a restarted
    // process carries on after what the one before it sent.
    explicit TimestampLine(int64_t origin = 0) : _origin(origin) {}

    // A new session starts: its first time stamp is placed after the last one given out.
    void restart() { _anchored = false; }
    // The shift for a packet of the session whose decoding time stamp is `dts` (INT64_MIN: none,
    // then `pts` stands in). A jump of more than ten seconds either way starts a new line too.
    int64_t offsetFor(int64_t dts);
    // Notes the end of a packet given out (its time stamp plus duration, on the line).
    void advance(int64_t end);

private:
    const int64_t _origin;
    bool _anchored = false;
    int64_t _offset = 0;
    int64_t _lastIn = INT64_MIN;  // last time stamp of the session, as read
    int64_t _end = INT64_MIN;     // end of the last packet given out, on the line
};
