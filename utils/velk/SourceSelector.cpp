/*
 * Keeps per source the time of its last packet and the start of its unbroken delivery; onPacket
 * and onTick compare them with the source on air, which the caller sets through setOnAir, to
 * return a switch or kStay.
 */
#include "SourceSelector.h"

SourceSelector::SourceSelector(size_t sources, int64_t switchAfterUs, int64_t returnAfterUs, bool slate,
                               int64_t startUs, int64_t graceUs)
    : _switchAfterUs(switchAfterUs),
      _returnAfterUs(returnAfterUs),
      _slate(slate),
      _graceUntilUs(startUs + graceUs),
      _lastUs(sources, INT64_MIN),
      _steadySinceUs(sources, INT64_MIN) {}

bool SourceSelector::delivering(size_t source, int64_t nowUs) const {
    return _lastUs[source] != INT64_MIN && nowUs - _lastUs[source] <= _switchAfterUs;
}

int SourceSelector::onPacket(size_t source, bool key, int64_t nowUs) {
    // A gap longer than switchAfterUs restarts the steady period that the return to source 0 waits
    // on.
    if (!delivering(source, nowUs)) {
        _steadySinceUs[source] = nowUs;
    }
    _lastUs[source] = nowUs;
    if (static_cast<int>(source) == _onAir || !key) {
        return kStay;
    }
    if (_onAir < 0) {
        // Off the slate (or out of the dark) with the first source that can start.
        return static_cast<int>(source);
    }
    // With returnAfterUs at 5 s, source 0 delivering again from 10 s returns at its first key
    // packet at or after 15 s.
    if (source == 0 && nowUs - _steadySinceUs[0] >= _returnAfterUs) {
        return 0;
    }
    return kStay;
}

int SourceSelector::onTick(int64_t nowUs, const std::function<bool(size_t)>& ready) const {
    if (_onAir >= 0) {
        const int64_t last = _lastUs[static_cast<size_t>(_onAir)];
        // A source on air that never delivered is timed from the end of the start grace.
        const int64_t since = last == INT64_MIN ? _graceUntilUs : last;
        if (nowUs - since <= _switchAfterUs) {
            return kStay;
        }
    }
    for (size_t source = 0; source < _lastUs.size(); ++source) {
        if (static_cast<int>(source) != _onAir && delivering(source, nowUs) && ready(source)) {
            return static_cast<int>(source);
        }
    }
    if (_onAir < 0) {
        return kStay;
    }
    return _slate ? kSlate : kNothing;
}

void SourceSelector::lost(size_t source) {
    _lastUs[source] = INT64_MIN;
}
