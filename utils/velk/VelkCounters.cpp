/*
 * Turns counter states and drop reasons into the text used in the statistics, and computes rates
 * over a sliding window of samples.
 */
#include "VelkCounters.h"

const char* InputCounters::stateName() const {
    switch (state.load()) {
        case kConnected:
            return switchable && onAir == 0 ? "standby" : "connected";
        case kReconnecting:
            return "reconnecting";
        case kEnded:
            return "ended";
        default:
            // Covers kConnecting and any unexpected value.
            return "connecting";
    }
}

const char* MuxerCounters::dropName(int reason) {
    switch (reason) {
        case kQueueFull:
            return "queue full";
        case kNotOpen:
            return "not open";
        case kWaitingForKey:
            return "waiting for a key picture";
        case kTimestamps:
            return "time stamps run back";
        case kWriteFailed:
            return "write failed";
        case kFinished:
            return "finished";
        default:
            // Covers kNone, which is the value before any drop.
            return "";
    }
}

void RateMeter::sample(int64_t nowUs, uint64_t value) {
    _samples.emplace_back(nowUs, value);
    // Keeps at least two samples. The oldest is dropped only while the next one is already a full
    // window old, so the span stays at least one window.
    while (_samples.size() > 2 && nowUs - _samples[1].first >= _windowUs) {
        _samples.pop_front();
    }
}

double RateMeter::perSecond() const {
    if (_samples.size() < 2) {
        return 0;
    }
    const auto& first = _samples.front();
    const auto& last = _samples.back();
    const int64_t span = last.first - first.first;
    // Returns 0 when the span is under half a second or when the count went down.
    if (span < 500000 || last.second < first.second) {
        return 0;
    }
    return static_cast<double>(last.second - first.second) * 1e6 / static_cast<double>(span);
}
