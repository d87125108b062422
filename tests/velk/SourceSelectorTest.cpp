// Which source goes on air, on made-up packet arrivals (milliseconds): each case plays a script of
// packets and ticks and names what is on air after each step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SourceSelector.h"

namespace {

constexpr int64_t kMs = 1000;

// One step: a packet of `source` at `atMs` (key or not), or a tick (source -1); then what is on air.
struct Step {
    int source;
    bool key;
    int64_t atMs;
    int onAir;
};

struct Case {
    const char* name;
    bool slate;
    std::vector<Step> steps;
};

constexpr int kTick = -1;
constexpr int kSlate = SourceSelector::kSlate;
constexpr int kNothing = SourceSelector::kNothing;

}  // namespace

TEST(SourceSelectorTest, ScriptsOfArrivals) {
    // Two sources, switch after 1000 ms, return after 3000 ms, 2000 ms of grace at the start.
    const Case cases[] = {
        {"the preferred source delivering stays on air",
         true,
         {{0, true, 0, 0}, {1, true, 10, 0}, {0, false, 900, 0}, {kTick, false, 1800, 0}}},
        {"silence of the preferred source puts the delivering backup on air; it returns at a key picture "
         "after its steady stretch, not before",
         true,
         {{0, true, 0, 0},
          {1, true, 100, 0},
          {1, false, 1500, 0},
          {kTick, false, 1500, 1},
          {0, true, 1600, 1},
          {0, false, 2500, 1},
          {0, false, 3400, 1},
          {0, true, 4300, 1},
          {0, false, 4650, 1},
          {0, true, 4700, 0}}},
        {"a backup without a kept key picture is not taken: the slate is",
         true,
         {{0, true, 0, 0}, {1, false, 1500, 0}, {kTick, false, 1500, kSlate}, {1, true, 1600, 1}}},
        {"no slate: nothing on air until a source delivers a key picture",
         false,
         {{0, true, 0, 0}, {kTick, false, 1100, kNothing}, {0, false, 1200, kNothing}, {0, true, 1300, 0}}},
        {"the start: the preferred source has its grace before the backup goes on air",
         true,
         {{1, true, 100, 0},
          {1, false, 2500, 0},
          {kTick, false, 2500, 0},
          {1, false, 3100, 0},
          {kTick, false, 3100, 1}}},
        {"a backup that stopped too is passed over",
         true,
         {{1, true, 0, 0}, {0, true, 100, 0}, {0, false, 2500, 0}, {kTick, false, 3600, kSlate}}},
    };
    for (const Case& c : cases) {
        SourceSelector selector(2, 1000 * kMs, 3000 * kMs, c.slate, 0, 2000 * kMs);
        // The caller keeps a source's packets from its key picture: a source is ready once it had one.
        std::vector<bool> ready(2, false);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            int decision = SourceSelector::kStay;
            if (step.source == kTick) {
                decision =
                    selector.onTick(step.atMs * kMs, [&](size_t source) { return bool(ready[source]); });
            } else {
                ready[static_cast<size_t>(step.source)] = ready[static_cast<size_t>(step.source)] || step.key;
                decision = selector.onPacket(static_cast<size_t>(step.source), step.key, step.atMs * kMs);
            }
            if (decision != SourceSelector::kStay) {
                selector.setOnAir(decision);
            }
            EXPECT_EQ(selector.onAir(), step.onAir) << c.name << ", step " << i;
        }
    }
}
