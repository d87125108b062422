#include "TimestampLine.h"

namespace {
constexpr int64_t kJump = 10 * 90000;
// The gap left at a seam: more than the usual distance between an input's audio and video, so that
// neither runs back.
constexpr int64_t kSeamGap = 9000;
}  // namespace

int64_t TimestampLine::offsetFor(int64_t dts) {
    if (dts == INT64_MIN) {
        return _offset;
    }
    const bool jumped = _anchored && _lastIn != INT64_MIN && (dts - _lastIn > kJump || _lastIn - dts > kJump);
    if (!_anchored || jumped) {
        _offset = (_end == INT64_MIN ? _origin : _end + kSeamGap) - dts;
        _anchored = true;
    }
    _lastIn = dts;
    return _offset;
}

void TimestampLine::advance(int64_t end) {
    if (_end == INT64_MIN || end > _end) {
        _end = end;
    }
}
