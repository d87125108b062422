// The source's line: what a looping, replaced, jumping or gapped source does to the stamps that reach
// an engine and the muxers' audio.
#include "TimestampLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int64_t kFrame = 3600;       // 25 pictures a second
constexpr int64_t kAudioFrame = 1920;  // 1024 samples at 48 kHz

struct Packet {
    TimestampLine::Kind kind;
    int64_t in;
};

// A stretch of a source: video and audio interleaved as a muxer would, from `video` and `audio`
// (the first stamps of each) for `seconds`.
std::vector<Packet> stretch(int64_t video, int64_t audio, double seconds) {
    std::vector<Packet> out;
    const int64_t end = static_cast<int64_t>(seconds * 90000);
    int64_t v = 0;
    int64_t a = 0;
    while (v < end || a < end) {
        if (a >= end || (v < end && v <= a)) {
            out.push_back({TimestampLine::kVideo, video + v});
            v += kFrame;
        } else {
            out.push_back({TimestampLine::kAudio, audio + a});
            a += kAudioFrame;
        }
    }
    return out;
}

struct Placed {
    std::vector<int64_t> video;
    std::vector<int64_t> audio;
};

void feed(TimestampLine& line, const std::vector<Packet>& packets, Placed& placed) {
    for (const Packet& packet : packets) {
        const int64_t out = packet.in + line.offsetFor(packet.kind, packet.in);
        line.advance(out + (packet.kind == TimestampLine::kVideo ? kFrame : kAudioFrame));
        if (packet.kind == TimestampLine::kVideo) {
            placed.video.push_back(out);
        } else {
            placed.audio.push_back(out);
        }
    }
}

bool risesSteadily(const std::vector<int64_t>& stamps, int64_t longestStep) {
    for (size_t i = 1; i < stamps.size(); ++i) {
        if (stamps[i] <= stamps[i - 1] || stamps[i] - stamps[i - 1] > longestStep) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Whatever the source's stamps do after its first stretch, what leaves rises with no gap beyond the
// seam's, and audio keeps its distance to the video.
TEST(TimestampLineTest, JumpsOfTheSourceAreBridged) {
    struct Case {
        const char* name;
        int64_t video;  // where the second stretch's stamps start
        int64_t audio;
        bool announced;  // newSource before it
    } cases[] = {
        {"a six-second clip looping back to its start", 126000, 126000, false},
        {"a replaced sender starting over", 126000, 125000, false},
        {"a replaced sender far ahead", 90000LL * 3600 * 5, 90000LL * 3600 * 5 - 3000, false},
        {"a small step back", 126000 + 6 * 90000 - 5 * kFrame, 126000 + 6 * 90000 - 5 * kFrame, false},
        {"another source on air, stamps that happen to follow", 126000 + 6 * 90000, 126000 + 6 * 90000, true},
    };
    for (const Case& c : cases) {
        TimestampLine line(1000);
        Placed placed;
        feed(line, stretch(126000, 126000, 6), placed);
        const size_t before = placed.video.size();
        const size_t audioBefore = placed.audio.size();
        if (c.announced) {
            line.newSource();
        }
        feed(line, stretch(c.video, c.audio, 6), placed);
        EXPECT_EQ(placed.video.front(), 1000) << c.name;
        // One picture interval plus the seam's gap at most.
        EXPECT_TRUE(risesSteadily(placed.video, kFrame + 9000 + kAudioFrame)) << c.name;
        EXPECT_TRUE(risesSteadily(placed.audio, kAudioFrame + 9000 + kFrame)) << c.name;
        EXPECT_EQ(placed.video.size(), 2 * before) << c.name;
        // Past the seam, audio is as far from the video as the source put it.
        EXPECT_EQ(placed.audio[audioBefore] - placed.video[before], c.audio - c.video) << c.name;
        if (c.announced) {
            EXPECT_GT(placed.video[before] - placed.video[before - 1], kFrame) << c.name;
        }
    }
}

// A stretch of lost video while the audio goes on is the source's own time: bridging it would part the
// two. Without audio the same step is a jump and is bridged.
TEST(TimestampLineTest, AGapInOneKindAloneIsKept) {
    TimestampLine line;
    Placed placed;
    std::vector<Packet> packets = stretch(0, 0, 4);
    // Two seconds of video lost.
    packets.erase(std::remove_if(packets.begin(), packets.end(),
                                 [](const Packet& p) {
                                     return p.kind == TimestampLine::kVideo && p.in > 90000 && p.in < 270000;
                                 }),
                  packets.end());
    feed(line, packets, placed);
    for (size_t i = 0; i < placed.video.size(); ++i) {
        EXPECT_EQ(placed.video[i] % kFrame, 0);
    }
    EXPECT_EQ(placed.video.back(), 4 * 90000 - kFrame);

    TimestampLine alone;
    Placed videoOnly;
    std::vector<Packet> pictures;
    for (const Packet& p : packets) {
        if (p.kind == TimestampLine::kVideo) {
            pictures.push_back(p);
        }
    }
    feed(alone, pictures, videoOnly);
    EXPECT_TRUE(risesSteadily(videoOnly.video, kFrame + 9000));
}
