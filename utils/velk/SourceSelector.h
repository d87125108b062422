// Which source of a stream processor is on air: the preferred one ("input") while it delivers; after
// `switchAfterUs` without a packet from the source on air, the first other source (in order of
// preference) that delivers and has a key picture kept, else the slate (or nothing, when there is no
// slate); back to the preferred source once it has delivered without a break for `returnAfterUs`, at
// one of its key pictures; off the slate as soon as any source delivers. Decisions only: the caller
// holds its own lock, keeps the time and carries the switch out. Sources are numbered in order of
// preference, 0 the preferred.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class SourceSelector {
public:
    static constexpr int kSlate = -1;
    static constexpr int kNothing = -2;  // nothing on air (no slate): the outputs wait
    static constexpr int kStay = -3;     // a decision: no change

    // The preferred source is on air from `startUs`; it has `graceUs` more to deliver its first packet.
    SourceSelector(size_t sources, int64_t switchAfterUs, int64_t returnAfterUs, bool slate, int64_t startUs,
                   int64_t graceUs);

    int onAir() const { return _onAir; }
    // The caller carried out a decision (or chose otherwise).
    void setOnAir(int source) { _onAir = source; }

    // A packet of `source` arrived; `key` when it starts a picture group. The source to put on air
    // now, or kStay.
    int onPacket(size_t source, bool key, int64_t nowUs);
    // Called often (every few milliseconds): a switch that is due, or kStay. `ready` tells whether a
    // source has a key picture kept, from which it can go on air at once.
    int onTick(int64_t nowUs, const std::function<bool(size_t)>& ready) const;
    // The source was closed (its reader ended): it no longer counts as delivering.
    void lost(size_t source);
    // Whether a packet of the source came within the last `switchAfterUs`.
    bool delivering(size_t source, int64_t nowUs) const;

private:
    const int64_t _switchAfterUs;
    const int64_t _returnAfterUs;
    const bool _slate;
    const int64_t _graceUntilUs;
    std::vector<int64_t> _lastUs;         // last packet per source, INT64_MIN: none
    std::vector<int64_t> _steadySinceUs;  // start of the current unbroken delivery
    int _onAir = 0;
};
