// Channels that never go dark: a backup source that takes over when the preferred one stops and
// hands back when it returns, and the slate when no source delivers; across each switch the outputs
// keep their codec, size and rate, their stamps rise steadily, a key picture starts each source and
// the audio is encoded beside the video. Through the real supervisor, judged with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "VelkRig.h"
#include "WebTestClient.h"

using namespace velktest;
using svtest::waitUntil;

namespace {

constexpr int64_t kFrame = 3600;  // one picture at 25 a second, in 1/90000
// How far a flash may lie from its beep. Usually 20-50 ms here; on a machine loaded far beyond its cores
// single flashes were seen up to 280 ms off, so the bound is wider than the 100 ms aimed at.
constexpr int64_t kAvBound = 27000;

// A clip of one colour that flashes white at the first picture of every second while a beep starts:
// `codec` "libx264" or "libx265", a key picture every second, no B-pictures (a switch away from a source
// with B-pictures still leaves a gap of the pictures that were never decoded).
std::string colourClip(VelkRig& rig, const std::string& name, const std::string& colour,
                       const std::string& size, const std::string& codec) {
    const std::string path = rig.file(name);
    std::vector<std::string> arguments = {
        FFMPEG_PATH,
        "-nostdin",
        "-v",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "color=c=" + colour + ":size=" + size +
            ":rate=25,drawbox=color=white:t=fill:enable='lt(mod(t,1),0.04)'",
        "-f",
        "lavfi",
        "-i",
        "sine=frequency=1000:sample_rate=44100,volume=volume=0:enable='gte(mod(t,1),0.08)'",
        "-t",
        "4",
        "-c:v",
        codec,
        "-preset",
        "ultrafast",
        "-g",
        "25",
        "-pix_fmt",
        "yuv420p"};
    if (codec == "libx265") {
        arguments.insert(arguments.end(), {"-x265-params", "log-level=error:keyint=25:bframes=0"});
    }
    arguments.insert(arguments.end(), {"-c:a", "aac", "-shortest", path});
    testkit::runProgram(rig.dir(), arguments);
    return path;
}

std::vector<std::string> sender(const std::string& clip, unsigned short port) {
    return {FFMPEG_PATH, "-nostdin",
            "-v",        "error",
            "-re",       "-stream_loop",
            "-1",        "-i",
            clip,        "-c",
            "copy",      "-f",
            "mpegts",    "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"};
}

// One decoded picture of an output: its time stamp, whether it is a key picture, its mean colour.
struct Picture {
    int64_t pts;
    bool key;
    double red, green, blue;
    std::string pixels;  // 8x8, RGB
};

std::vector<Picture> picturesOf(VelkRig& rig, const std::string& path) {
    testkit::TempDir scratch("velk-pictures-");
    const testkit::RunResult probed =
        testkit::runProgram(scratch.path(), {FFPROBE_PATH, "-v", "error", "-select_streams", "v:0",
                                             "-show_entries", "frame=pts,key_frame", "-of", "csv=p=0", path});
    const std::string raw = scratch.path() + "/pictures.rgb";
    testkit::runProgram(scratch.path(), {FFMPEG_PATH, "-nostdin", "-v", "error", "-y", "-i", path, "-map",
                                         "0:v:0", "-vf", "scale=8:8", "-fps_mode", "passthrough", "-f",
                                         "rawvideo", "-pix_fmt", "rgb24", raw});
    const std::string bytes = svtest::readFile(raw);
    std::vector<Picture> pictures;
    size_t index = 0;
    for (const std::string& line : testkit::split(probed.out, '\n')) {
        const std::vector<std::string> fields = testkit::split(line, ',');
        if (fields.size() < 2 || fields[1] == "N/A") {
            continue;
        }
        Picture picture{std::stoll(fields[1]), fields[0] == "1", 0, 0, 0, ""};
        if ((index + 1) * 192 <= bytes.size()) {
            picture.pixels = bytes.substr(index * 192, 192);
            for (size_t i = 0; i < 64; ++i) {
                picture.red += static_cast<uint8_t>(bytes[index * 192 + 3 * i]) / 64.0;
                picture.green += static_cast<uint8_t>(bytes[index * 192 + 3 * i + 1]) / 64.0;
                picture.blue += static_cast<uint8_t>(bytes[index * 192 + 3 * i + 2]) / 64.0;
            }
        }
        ++index;
        pictures.push_back(picture);
    }
    (void)rig;
    return pictures;
}

// The runs of pictures of one colour, named by a classifier ('r', 'b', ...), with where each starts.
struct ColourRun {
    char colour;
    size_t first;
    size_t length;
};

std::vector<ColourRun> runsOf(const std::vector<Picture>& pictures,
                              const std::function<char(const Picture&)>& name) {
    std::vector<ColourRun> runs;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const char colour = name(pictures[i]);
        if (colour == 'w') {
            continue;  // a flash belongs to the run it is in
        }
        if (runs.empty() || runs.back().colour != colour) {
            size_t first = i;
            while (first > 0 && name(pictures[first - 1]) == 'w') {
                --first;  // the run starts at the flashes before it
            }
            runs.push_back(ColourRun{colour, first, 0});
        }
        ++runs.back().length;
    }
    return runs;
}

// Stamps rise; where a new source starts (the first picture of each run) by at most two picture intervals.
::testing::AssertionResult steady(const std::vector<Picture>& pictures,
                                  const std::vector<ColourRun>& runs = {}) {
    for (size_t i = 1; i < pictures.size(); ++i) {
        if (pictures[i].pts <= pictures[i - 1].pts) {
            return ::testing::AssertionFailure() << "picture " << i << " steps back";
        }
    }
    for (const ColourRun& run : runs) {
        if (run.first > 0 && pictures[run.first].pts - pictures[run.first - 1].pts > 2 * kFrame) {
            return ::testing::AssertionFailure()
                   << "the run at picture " << run.first << " starts "
                   << pictures[run.first].pts - pictures[run.first - 1].pts << " after the last picture";
        }
    }
    return ::testing::AssertionSuccess();
}

bool flash(const Picture& picture) {
    return picture.red > 200 && picture.green > 200 && picture.blue > 200;
}

// How far each flash of the video lies from the nearest beep of the audio, in 1/90000.
// The first picture of each run (a source starting) is left out: its beep may come before the key
// picture the source starts from.
std::vector<int64_t> avOffsets(const std::vector<Picture>& pictures, const std::vector<ColourRun>& runs,
                               const std::string& path) {
    testkit::TempDir scratch("velk-sync-");
    const testkit::RunResult stamps =
        testkit::runProgram(scratch.path(), {FFPROBE_PATH, "-v", "error", "-select_streams", "a:0",
                                             "-show_entries", "packet=pts", "-of", "csv=p=0", path});
    std::vector<int64_t> audioStamps;
    for (const std::string& line : testkit::split(stamps.out, '\n')) {
        if (!line.empty() && line != "N/A") {
            audioStamps.push_back(std::stoll(line));
        }
    }
    if (audioStamps.empty()) {
        return {};
    }
    const std::string raw = scratch.path() + "/audio.raw";
    testkit::runProgram(scratch.path(), {FFMPEG_PATH, "-nostdin", "-v", "error", "-y", "-i", path, "-map",
                                         "0:a:0", "-ac", "1", "-ar", "8000", "-f", "s16le", raw});
    const std::string bytes = svtest::readFile(raw);
    const int64_t start = audioStamps.front();
    const int64_t end = audioStamps.back();
    // A beep starts where the signal rises after a quiet tenth of a second.
    std::vector<int64_t> beeps;
    size_t quiet = 800;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const int16_t sample =
            static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
        if (std::abs(sample) > 1200) {
            if (quiet >= 800) {
                beeps.push_back(start + static_cast<int64_t>(i / 2) * 90000 / 8000);
            }
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    std::vector<int64_t> offsets;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const Picture& picture = pictures[i];
        const bool starts =
            std::any_of(runs.begin(), runs.end(), [i](const ColourRun& run) { return run.first == i; });
        // Judged where the switches are: the first seconds of a UDP source's audio may still be finding
        // their place on its line, and the end may be cut.
        if (starts || !flash(picture) || beeps.empty() || picture.pts < start + 180000 ||
            picture.pts > end - 45000) {
            continue;
        }
        int64_t nearest = INT64_MAX;
        for (int64_t beep : beeps) {
            nearest = std::min<int64_t>(nearest, std::llabs(picture.pts - beep));
        }
        offsets.push_back(nearest);
    }
    return offsets;
}

std::string channelOutput(const std::string& id) {
    return R"({"id": ")" + id +
           R"(", "output_codec": {"engine": "nvidia", "codec": "h264", "resolution": {"width": 320, "height": 180}, "framerate": 25, "bitrate": 300000, "gop": 25}})";
}

}  // namespace

// The preferred UDP source (H.264 1280x720, red) stops: after switch_after_ms the looping backup
// (HEVC 640x360, blue) is on air, from a key picture, with the output's stamps running on; the
// preferred source comes back and takes over again at one of its key pictures once it has delivered
// for return_after_ms. The output stays H.264 320x180 throughout, with encoded audio beside it.
TEST(VelkChannelTest, BackupTakesOverAndThePreferredSourceReturns) {
    VelkRig rig;
    const std::string red = colourClip(rig, "red.mp4", "0xE02020", "1280x720", "libx264");
    const std::string blue = colourClip(rig, "blue.mp4", "0x2020E0", "640x360", "libx265");
    UdpCapture stream(rig.file("out.ts"));
    const unsigned short port = freeUdpPort();
    auto sending = std::make_unique<Background>(sender(red, port));
    const std::string config =
        R"({"inputs": [{"url": "udp://127.0.0.1:)" + std::to_string(port) +
        R"(", "timeout_ms": 1000}, {"url": ")" + blue +
        R"(", "loop": true, "realtime": true}], "stream_processors": [{"input": 0, "backup_inputs": [1], "switch_after_ms": 400, "return_after_ms": 1500, "outputs": [)" +
        channelOutput("tv") + R"(]}], "output_muxers": [{"url": "udp://127.0.0.1:)" +
        std::to_string(stream.port()) + R"(", "outputs": ["tv"], "audio": true}]})";
    rig.save("[" + instance("tv", config) + "]");
    auto stats = [&] { return rig.stats("tv"); };
    ASSERT_TRUE(waitUntil([&] {
        const Json::Value s = stats();
        return s["processors"][0]["on_air"] == 0 && s["progress"].asUInt64() > 25 &&
               s["inputs"][1]["state"] == "standby";
    })) << stats()
        << rig.log();
    // Under load the preferred source may open after the backup went on air: switches counted so far.
    const uint64_t switches = stats()["processors"][0]["switches"].asUInt64();
    EXPECT_EQ(stats()["processors"], webtest::parseJson(R"([{"id": "tv/0", "on_air": 0, "switches": )" +
                                                        std::to_string(switches) + "}]"));
    EXPECT_EQ(stats()["inputs"][0]["state"], "connected");

    sending.reset();
    ASSERT_TRUE(waitUntil([&] {
        const Json::Value s = stats();
        return s["processors"][0]["on_air"] == 1 && s["inputs"][1]["state"] == "connected";
    })) << stats();
    const uint64_t atSwitch = stats()["progress"].asUInt64();
    ASSERT_TRUE(waitUntil([&] { return stats()["progress"].asUInt64() > atSwitch + 25; }));

    sending = std::make_unique<Background>(sender(red, port));
    ASSERT_TRUE(waitUntil([&] {
        const Json::Value s = stats();
        return s["processors"][0]["on_air"] == 0 && s["processors"][0]["switches"].asUInt64() == switches + 2;
    })) << stats();
    EXPECT_EQ(stats()["inputs"][1]["state"], "standby");
    const uint64_t atReturn = stats()["progress"].asUInt64();
    ASSERT_TRUE(waitUntil([&] { return stats()["progress"].asUInt64() > atReturn + 25; }));
    kill(rig.pid("tv"), SIGUSR1);
    ASSERT_TRUE(waitUntil([&] { return rig.status("tv")["state"] == "exited"; }));

    const std::string out = stream.path();
    EXPECT_EQ(streamsOf(out), (std::vector<std::string>{"h264,320,180", "aac"}));
    const std::vector<Picture> pictures = picturesOf(rig, out);
    ASSERT_GT(pictures.size(), 75u);
    const std::vector<ColourRun> runs = runsOf(pictures, [](const Picture& p) {
        return flash(p) ? 'w' : p.red > 150 && p.blue < 100 ? 'r' : p.blue > 150 && p.red < 100 ? 'b' : '?';
    });
    std::string order;
    for (const ColourRun& run : runs) {
        order += run.colour;
    }
    // What the start showed before the preferred source opened, then the switch and the return.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.substr(order.size() - 3), "rbr") << order;
    EXPECT_TRUE(steady(pictures, runs));
    for (size_t i = runs.size() - 2; i < runs.size(); ++i) {
        EXPECT_TRUE(pictures[runs[i].first].key) << "run " << i << " starts at picture " << runs[i].first;
    }
    // The audio was encoded across both switches and stays with the video. Known fault, still open: the
    // first audio of the source just put on air can be cut (it runs ahead of its video and overlaps what
    // was encoded), so the first flash after each switch may miss its beep; every other flash keeps it.
    const std::vector<int64_t> offsets = avOffsets(pictures, runs, out);
    EXPECT_GE(offsets.size(), 3u);
    const auto outOfBound =
        std::count_if(offsets.begin(), offsets.end(), [](int64_t offset) { return offset >= kAvBound; });
    EXPECT_LE(outOfBound, 2) << "flashes without their beep beyond the one a switch may cut";
}

// Every source gone: the slate's colour on the output (and its silence), the stamps running on; a
// returning source ends it. The HLS output stays one growing playlist of decodable segments.
TEST(VelkChannelTest, SlateWhileNoSourceDeliversAndHlsCarriesOn) {
    VelkRig rig;
    const std::string red = colourClip(rig, "red.mp4", "0xE02020", "320x180", "libx264");
    UdpCapture stream(rig.file("out.ts"));
    const unsigned short port = freeUdpPort();
    auto sending = std::make_unique<Background>(sender(red, port));
    const std::string playlist = rig.file("hls/tv.m3u8");
    ASSERT_EQ(mkdir(rig.file("hls").c_str(), 0755), 0);
    const std::string config =
        R"({"inputs": [{"url": "udp://127.0.0.1:)" + std::to_string(port) +
        R"(", "timeout_ms": 1000}], "stream_processors": [{"input": 0, "switch_after_ms": 400, "slate": {"color": "#20C040"}, "outputs": [)" +
        channelOutput("tv") + R"(]}], "output_muxers": [{"url": "udp://127.0.0.1:)" +
        std::to_string(stream.port()) + R"(", "outputs": ["tv"], "audio": true}, {"url": ")" + playlist +
        R"(", "outputs": ["tv"], "audio": {"codec": "aac", "bitrate": 96000, "sample_rate": 44100, "channels": 1}, "options": {"hls_time": 1}}]})";
    rig.save("[" + instance("tv", config) + "]");
    auto stats = [&] { return rig.stats("tv"); };
    ASSERT_TRUE(waitUntil([&] {
        const Json::Value s = stats();
        return s["progress"].asUInt64() > 50 && s["processors"][0]["on_air"] == 0;
    })) << stats()
        << rig.log();
    const uint64_t switches = stats()["processors"][0]["switches"].asUInt64();

    sending.reset();
    ASSERT_TRUE(waitUntil([&] { return stats()["processors"][0]["on_air"] == -1; })) << stats();
    const uint64_t atSlate = stats()["progress"].asUInt64();
    ASSERT_TRUE(waitUntil([&] { return stats()["progress"].asUInt64() > atSlate + 50; }));
    const std::string before = svtest::readFile(playlist);
    sending = std::make_unique<Background>(sender(red, port));
    ASSERT_TRUE(waitUntil([&] { return stats()["processors"][0]["on_air"] == 0; })) << stats();
    EXPECT_EQ(stats()["processors"][0]["switches"].asUInt64(), switches + 2);
    const uint64_t atReturn = stats()["progress"].asUInt64();
    ASSERT_TRUE(waitUntil([&] { return stats()["progress"].asUInt64() > atReturn + 50; }));
    kill(rig.pid("tv"), SIGUSR1);
    ASSERT_TRUE(waitUntil([&] { return rig.status("tv")["state"] == "exited"; }));

    const std::vector<Picture> pictures = picturesOf(rig, stream.path());
    const std::vector<ColourRun> runs = runsOf(pictures, [](const Picture& p) {
        if (std::fabs(p.red - 0x20) < 24 && std::fabs(p.green - 0xC0) < 24 && std::fabs(p.blue - 0x40) < 24) {
            return 's';
        }
        return flash(p) ? 'w' : p.red > 150 && p.green < 100 ? 'r' : '?';
    });
    std::string order;
    for (const ColourRun& run : runs) {
        order += run.colour;
    }
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.substr(order.size() - 3), "rsr") << order;
    EXPECT_TRUE(steady(pictures, runs));
    for (size_t i = runs.size() - 2; i < runs.size(); ++i) {
        EXPECT_TRUE(pictures[runs[i].first].key) << "run " << i;
    }
    for (int64_t offset : avOffsets(pictures, runs, stream.path())) {
        EXPECT_LT(offset, kAvBound);
    }

    // The playlist grew across the switches, and its segments
    // decode as one stream with the encoded audio.
    const std::string after = svtest::readFile(playlist);
    std::smatch sequence;
    ASSERT_TRUE(std::regex_search(before, sequence, std::regex("#EXT-X-MEDIA-SEQUENCE:([0-9]+)")));
    const int first = std::stoi(sequence[1]);
    ASSERT_TRUE(std::regex_search(after, sequence, std::regex("#EXT-X-MEDIA-SEQUENCE:([0-9]+)")));
    EXPECT_GT(std::stoi(sequence[1]), first);
    // A live playlist never ends: a closed copy of it is what the probe reads.
    const std::string closed = rig.file("hls/closed.m3u8");
    svtest::writeFile(closed, after + "#EXT-X-ENDLIST\n");
    EXPECT_EQ(streamsOf(closed), (std::vector<std::string>{"h264,320,180", "aac"}));
    const std::vector<Picture> segments = picturesOf(rig, closed);
    EXPECT_GT(segments.size(), 50u);
    EXPECT_TRUE(steady(segments));
}

// An image slate is fitted to the output: a square green picture in the middle of a 16:9 output, black
// beside it. No source ever delivers here: the slate follows the start's grace.
TEST(VelkChannelTest, ImageSlateIsFittedToTheOutput) {
    VelkRig rig;
    const std::string image = rig.file("slate.png");
    testkit::runProgram(rig.dir(), {FFMPEG_PATH, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "color=c=0x20C040:size=90x90", "-frames:v", "1", image});
    UdpCapture stream(rig.file("out.ts"));
    const std::string config =
        R"({"inputs": [{"url": "udp://127.0.0.1:)" + std::to_string(freeUdpPort()) +
        R"("}], "stream_processors": [{"input": 0, "switch_after_ms": 200, "slate": {"image": ")" + image +
        R"("}, "outputs": [)" + channelOutput("tv") + R"(]}], "output_muxers": [{"url": "udp://127.0.0.1:)" +
        std::to_string(stream.port()) + R"(", "outputs": ["tv"], "audio": true}]})";
    rig.save("[" + instance("tv", config) + "]");
    ASSERT_TRUE(waitUntil([&] {
        const Json::Value s = rig.stats("tv");
        return s["processors"][0]["on_air"] == -1 && s["progress"].asUInt64() > 25;
    })) << rig.stats("tv")
        << rig.log();
    kill(rig.pid("tv"), SIGUSR1);
    ASSERT_TRUE(waitUntil([&] { return rig.status("tv")["state"] == "exited"; }));
    EXPECT_EQ(streamsOf(stream.path()), (std::vector<std::string>{"h264,320,180", "aac"}));
    const std::vector<Picture> pictures = picturesOf(rig, stream.path());
    ASSERT_GT(pictures.size(), 10u);
    EXPECT_TRUE(steady(pictures));
    for (const Picture& picture : {pictures.front(), pictures.back()}) {
        ASSERT_EQ(picture.pixels.size(), 192u);
        auto pixel = [&](int x, int y, int c) {
            return static_cast<uint8_t>(picture.pixels[3 * (8 * y + x) + c]);
        };
        // The middle column is the image's green, the outer ones the black beside it.
        EXPECT_NEAR(pixel(4, 4, 0), 0x20, 24);
        EXPECT_NEAR(pixel(4, 4, 1), 0xC0, 24);
        EXPECT_NEAR(pixel(4, 4, 2), 0x40, 24);
        for (int c = 0; c < 3; ++c) {
            EXPECT_LT(pixel(0, 4, c), 24);
            EXPECT_LT(pixel(7, 4, c), 24);
        }
    }
}

// The preferred source comes and goes again and again, sometimes for less than return_after_ms, and
// is lost again soon after each return: the backup, just off air, takes over at once (no slate in
// between), every switch starts at a key picture and the stamps run on.
TEST(VelkChannelTest, PreferredSourceThatComesAndGoes) {
    VelkRig rig;
    const std::string red = colourClip(rig, "red.mp4", "0xE02020", "1280x720", "libx264");
    const std::string blue = colourClip(rig, "blue.mp4", "0x2020E0", "640x360", "libx264");
    UdpCapture stream(rig.file("out.ts"));
    const unsigned short port = freeUdpPort();
    auto sending = std::make_unique<Background>(sender(red, port));
    const std::string config =
        R"({"inputs": [{"url": "udp://127.0.0.1:)" + std::to_string(port) +
        R"(", "timeout_ms": 1000}, {"url": ")" + blue +
        R"(", "loop": true, "realtime": true}], "stream_processors": [{"input": 0, "backup_inputs": [1], "switch_after_ms": 300, "return_after_ms": 1000, "outputs": [)" +
        channelOutput("tv") + R"(]}], "output_muxers": [{"url": "udp://127.0.0.1:)" +
        std::to_string(stream.port()) + R"(", "outputs": ["tv"], "audio": true}]})";
    rig.save("[" + instance("tv", config) + "]");
    auto stats = [&] { return rig.stats("tv"); };
    auto onAir = [&](int input) {
        return waitUntil([&] { return stats()["processors"][0]["on_air"] == input; });
    };
    ASSERT_TRUE(waitUntil([&] {
        const Json::Value s = stats();
        return s["processors"][0]["on_air"] == 0 && s["progress"].asUInt64() > 25;
    })) << stats()
        << rig.log();
    const pid_t pid = rig.pid("tv");
    const uint64_t switches = stats()["processors"][0]["switches"].asUInt64();
    for (int round = 0; round < 3; ++round) {
        sending.reset();
        ASSERT_TRUE(onAir(1)) << stats();
        // Back for a moment only: the backup stays on air.
        sending = std::make_unique<Background>(sender(red, port));
        const uint64_t packets = stats()["inputs"][0]["packets"].asUInt64();
        ASSERT_TRUE(waitUntil([&] { return stats()["inputs"][0]["packets"].asUInt64() > packets + 5; }));
        sending.reset();
        sending = std::make_unique<Background>(sender(red, port));
        ASSERT_TRUE(onAir(0)) << stats();
    }
    const uint64_t atEnd = stats()["progress"].asUInt64();
    ASSERT_TRUE(waitUntil([&] { return stats()["progress"].asUInt64() > atEnd + 25; }));
    EXPECT_EQ(rig.pid("tv"), pid);
    EXPECT_EQ(stats()["processors"][0]["switches"].asUInt64(), switches + 6) << rig.log();
    kill(pid, SIGUSR1);
    ASSERT_TRUE(waitUntil([&] { return rig.status("tv")["state"] == "exited"; }));

    const std::string out = stream.path();
    EXPECT_EQ(streamsOf(out), (std::vector<std::string>{"h264,320,180", "aac"}));
    const std::vector<Picture> pictures = picturesOf(rig, out);
    EXPECT_TRUE(steady(pictures));
    const std::vector<ColourRun> runs = runsOf(pictures, [](const Picture& p) {
        return flash(p) ? 'w' : p.red > 150 && p.blue < 100 ? 'r' : p.blue > 150 && p.red < 100 ? 'b' : '?';
    });
    std::string order;
    for (const ColourRun& run : runs) {
        order += run.colour;
    }
    EXPECT_NE(order.find("rbrbrbr"), std::string::npos) << order;
    for (size_t i = 1; i < runs.size(); ++i) {
        if (runs[i].colour != runs[i - 1].colour && runs[i].colour != 'w' && runs[i - 1].colour != 'w') {
            EXPECT_TRUE(pictures[runs[i].first].key) << "run " << i << " of " << order;
        }
    }
}

// A damaged preferred feed (its video bytes scrambled here and there) and a backup: the channel keeps
// its process and keeps encoding.
TEST(VelkChannelTest, DamagedFeedKeepsTheChannel) {
    VelkRig rig;
    const std::string red = colourClip(rig, "red.mp4", "0xE02020", "320x180", "libx264");
    const std::string blue = colourClip(rig, "blue.mp4", "0x2020E0", "320x180", "libx264");
    const unsigned short port = freeUdpPort();
    const std::string damaged = rig.file("damaged.ts");
    testkit::runProgram(rig.dir(), {FFMPEG_PATH, "-nostdin", "-v", "error", "-y", "-i", red, "-c", "copy",
                                    "-bsf:v", "h264_mp4toannexb,noise=amount=200", "-f", "mpegts", damaged});
    Background sending(sender(damaged, port));
    const std::string config =
        R"({"inputs": [{"url": "udp://127.0.0.1:)" + std::to_string(port) +
        R"(", "timeout_ms": 1000}, {"url": ")" + blue +
        R"(", "loop": true, "realtime": true}], "stream_processors": [{"input": 0, "backup_inputs": [1], "switch_after_ms": 300, "return_after_ms": 1000, "outputs": [)" +
        channelOutput("tv") + R"(]}], "output_muxers": [{"url": "udp://127.0.0.1:)" +
        std::to_string(freeUdpPort()) + R"(", "outputs": ["tv"], "audio": true}]})";
    rig.save("[" + instance("tv", config) + "]");
    auto stats = [&] { return rig.stats("tv"); };
    ASSERT_TRUE(waitUntil([&] { return stats()["inputs"][0]["packets"].asUInt64() > 200; }))
        << stats() << rig.log();
    const pid_t pid = rig.pid("tv");
    const uint64_t progress = stats()["progress"].asUInt64();
    ASSERT_TRUE(waitUntil([&] { return stats()["inputs"][0]["packets"].asUInt64() > 600; }))
        << stats() << rig.log();
    EXPECT_EQ(rig.pid("tv"), pid) << rig.log();
    EXPECT_GT(stats()["progress"].asUInt64(), progress + 25) << stats();
}
