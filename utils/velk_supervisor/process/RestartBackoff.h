// The crash-loop back-off of one instance. Restarts stay immediate until the
// instance has been restarted `quickRestarts` times within `window`; from then
// on each further restart waits, `firstDelay` doubling up to `maxDelay`, until
// a process of it has run `resetAfter` without exiting. A program that is
// missing or a card that is gone would otherwise restart a thousand times a
// second and fill the disk with log lines.
#pragma once

#include <json/json.h>

#include <chrono>
#include <deque>
#include <optional>

struct RestartBackoffRules {
    unsigned quickRestarts = 5;
    std::chrono::milliseconds window{10000};
    std::chrono::milliseconds firstDelay{100};
    std::chrono::milliseconds maxDelay{30000};
    std::chrono::milliseconds resetAfter{60000};
};

class RestartBackoff {
public:
    typedef std::chrono::steady_clock Clock;

    // A process of the instance started at `now`.
    void started(Clock::time_point now) { _startedAt = now; }

    // The instance exited at `now` and is to be started again: how long to wait
    // (zero: at once). `began` tells whether this delay starts the back-off.
    std::chrono::milliseconds nextDelay(Clock::time_point now, const RestartBackoffRules& rules, bool& began);

    // Automatic restarts counted in the current window.
    unsigned recentRestarts() const { return static_cast<unsigned>(_recent.size()); }

    // The whole state, for a hand-over to a new program image (the monotonic
    // clock is the system's, so its time points stay valid across exec).
    Json::Value toJson() const;
    void fromJson(const Json::Value& value);

    // Set while the instance waits for its delayed restart (it has no process then).
    std::optional<Clock::time_point> waitingUntil;

private:
    std::deque<Clock::time_point> _recent;  // immediate restarts within the window
    std::chrono::milliseconds _delay{0};    // zero while not backing off
    Clock::time_point _startedAt;
};
