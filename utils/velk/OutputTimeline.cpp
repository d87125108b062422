/*
 * Turns the engine's stamps into an output's stamps through one shared offset: place() sets it at
 * the first packet, keeps it while decoding stamps rise, and recomputes it so that a new stretch
 * starts one frame after the last stamp; offset() lets the audio read it.
 */
#include "OutputTimeline.h"

int64_t OutputTimeline::next() const {
    if (_lastDts != INT64_MIN) {
        return _lastDts + _frameDuration;
    }
    return _resume == INT64_MIN ? 0 : _resume + _frameDuration;
}

bool OutputTimeline::place(int64_t& pts, int64_t& dts) {
    const int64_t in = dts != INT64_MIN ? dts : pts;
    if (in == INT64_MIN) {
        return false;
    }
    int64_t offset = _offset.load(std::memory_order_relaxed);
    if (!_anchored) {
        // The first packet keeps its stamps unless they would not follow what was sent before.
        offset = _resume != INT64_MIN && in <= _resume ? _resume + _frameDuration - in : 0;
        if (_resumeWrapped != INT64_MIN) {
            const int64_t wrap = int64_t(1) << 33;
            // Distance of the first stamp from the wrapped resume stamp modulo 2^33, folded to a
            // signed value so that a stamp just past a wrap still counts as ahead.
            int64_t ahead = (in + offset - _resumeWrapped) & (wrap - 1);
            if (ahead >= wrap / 2) {
                ahead -= wrap;
            }
            if (ahead <= 0) {
                offset += _frameDuration - ahead;
            }
        }
        _anchored = true;
        _pendingSource = false;
    } else if (_pendingSource || in + offset <= _lastDts) {
        offset = _lastDts + _frameDuration - in;
        _pendingSource = false;
    }
    _offset.store(offset, std::memory_order_relaxed);
    dts = in + offset;
    if (pts == INT64_MIN || pts + offset < dts) {
        pts = dts;
    } else {
        pts += offset;
    }
    _lastDts = dts;
    return true;
}
