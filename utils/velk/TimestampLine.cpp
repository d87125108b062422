#include "TimestampLine.h"

#include <algorithm>
#include <cstdlib>

namespace {
// The gap left at a seam: more than the usual distance between a source's audio and video, so that
// neither runs back.
constexpr int64_t kSeamGap = 9000;
// Forward steps up to this are the source's own pace (a lost packet or two), not a jump.
constexpr int64_t kShortestForwardJump = 45000;
constexpr int64_t kFramesOfForwardJump = 5;
// A forward step of one kind while the other kind's stamps are already this near is a gap in that
// kind alone (lost pictures, a silent stretch): bridging it would part audio from video.
constexpr int64_t kNear = 2 * 90000;
}  // namespace

void TimestampLine::newSource() {
    _firstOfSource = _latest + 1;
    for (Follower& follower : _kinds) {
        follower.mustMove = true;
    }
}

bool TimestampLine::jumped(Kind kind, int64_t stamp) const {
    const Follower& me = _kinds[kind];
    if (me.lastIn == INT64_MIN) {
        return false;
    }
    const int64_t delta = stamp - me.lastIn;
    if (delta < 0) {
        return true;
    }
    const int64_t limit = kind == kVideo
                              ? std::max(kShortestForwardJump, kFramesOfForwardJump * _frameDuration)
                              : kShortestForwardJump;
    if (delta <= limit) {
        return false;
    }
    const Follower& other = _kinds[kind == kVideo ? kAudio : kVideo];
    const bool otherIsThere =
        other.stretch == me.stretch && other.lastIn != INT64_MIN && std::llabs(other.lastIn - stamp) <= kNear;
    return !otherIsThere;
}

int64_t TimestampLine::offsetFor(Kind kind, int64_t stamp) {
    Follower& me = _kinds[kind];
    if (stamp == INT64_MIN) {
        return me.stretch >= 0 ? me.offset : _latestOffset;
    }
    if (me.mustMove || me.stretch < 0 || jumped(kind, stamp)) {
        if (_latest <= me.stretch || _latest < _firstOfSource) {
            // This kind is first: a new stretch starts just after everything given out.
            _latestOffset = (_end == INT64_MIN ? _origin : _end + kSeamGap) - stamp;
            ++_latest;
        }
        me.stretch = _latest;
        me.offset = _latestOffset;
        me.mustMove = false;
    }
    me.lastIn = stamp;
    return me.offset;
}

void TimestampLine::advance(int64_t end) {
    if (_end == INT64_MIN || end > _end) {
        _end = end;
    }
}
