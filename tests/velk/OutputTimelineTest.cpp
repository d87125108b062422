// An output's line: the final stamps of its encoded packets, across new engines, new sources and
// restarts of the pipeline.
#include "OutputTimeline.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

constexpr int64_t kFrame = 3600;

// Places packets given as {pts, dts}; returns what they became.
std::vector<std::pair<int64_t, int64_t>> place(OutputTimeline& line,
                                               const std::vector<std::pair<int64_t, int64_t>>& packets) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (auto packet : packets) {
        EXPECT_TRUE(line.place(packet.first, packet.second));
        out.push_back(packet);
    }
    return out;
}

}  // namespace

// Stamps that rise pass as they are; one that does not (a new engine starting over, a repeated
// picture) and the first after newSource go one picture after the last, and the B-frame distance
// between pts and dts holds.
TEST(OutputTimelineTest, StampsThatDoNotRiseGoOnePictureAfterTheLast) {
    OutputTimeline line(kFrame);
    EXPECT_EQ(place(line, {{7200, 0}, {3600, 3600}, {14400, 7200}}),
              (std::vector<std::pair<int64_t, int64_t>>{{7200, 0}, {3600, 3600}, {14400, 7200}}));
    EXPECT_EQ(line.next(), 10800);
    // A new engine whose stamps start over, with B-frames: its first packet's dts is one picture on.
    EXPECT_EQ(place(line, {{900, -6300}, {8100, -2700}}),
              (std::vector<std::pair<int64_t, int64_t>>{{18000, 10800}, {25200, 14400}}));
    EXPECT_EQ(line.offset(), 17100);
    // A repeated picture (same stamps again).
    EXPECT_EQ(place(line, {{8100, -2700}}), (std::vector<std::pair<int64_t, int64_t>>{{28800, 18000}}));
    // Another source, its stamps far ahead.
    line.newSource();
    EXPECT_EQ(place(line, {{9000000, 9000000}, {9003600, 9003600}}),
              (std::vector<std::pair<int64_t, int64_t>>{{21600, 21600}, {25200, 25200}}));
    // A presentation stamp that would come before its decoding stamp is raised to it.
    int64_t pts = 9000000;
    int64_t dts = 9007200;
    EXPECT_TRUE(line.place(pts, dts));
    EXPECT_EQ(pts, dts);
    int64_t none = INT64_MIN;
    int64_t alsoNone = INT64_MIN;
    EXPECT_FALSE(line.place(none, alsoNone));
}

// A new pipeline carries on after what the one before sent: stamps at or before that point move on
// to one picture after it; later stamps stay.
TEST(OutputTimelineTest, ANewPipelineCarriesOnAfterTheLastSent) {
    const struct {
        int64_t resume;
        int64_t first;
        int64_t placed;
    } cases[] = {{100000, 50000, 103600},
                 {100000, 100000, 103600},
                 {100000, 200000, 200000},
                 {INT64_MIN, 50000, 50000}};
    for (const auto& c : cases) {
        OutputTimeline line(kFrame);
        line.continueAfter(c.resume);
        int64_t pts = c.first + 2 * kFrame;
        int64_t dts = c.first;
        ASSERT_TRUE(line.place(pts, dts));
        EXPECT_EQ(dts, c.placed) << c.resume << " " << c.first;
        EXPECT_EQ(pts - dts, 2 * kFrame);
        EXPECT_EQ(line.last(), c.placed);
    }
}
