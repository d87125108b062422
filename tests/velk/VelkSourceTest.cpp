// What a source may do to a channel: change size, codec or program, start without a known size, have
// its outputs' settings changed while it plays, carry B-frames; `velk` on the soft platform through the
// real supervisor, each output judged with ffprobe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "VelkRig.h"

using namespace velktest;
using svtest::waitUntil;

namespace {

// Runs ffmpeg quietly in the rig's folder; the test fails when it does.
void ffmpeg(VelkRig& rig, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {FFMPEG_PATH, "-nostdin", "-v", "error", "-y"});
    const testkit::RunResult result = testkit::runProgram(rig.dir(), arguments);
    ASSERT_EQ(result.status, 0) << result.err;
}

std::string joined(VelkRig& rig, const std::string& name, const std::vector<std::string>& parts) {
    std::string bytes;
    for (const std::string& part : parts) {
        bytes += svtest::readFile(part);
    }
    svtest::writeFile(rig.file(name), bytes);
    return rig.file(name);
}

// One file job: `input` members, one processor with `outputs`, `muxers`.
std::string job(const std::string& name, const std::string& input, const std::string& outputs,
                const std::string& muxers, bool sdk82 = false) {
    return instance(name,
                    R"({"inputs": [)" + input + R"(], "stream_processors": [{"input": 0, "outputs": [)" +
                        outputs + R"(]}], "output_muxers": [)" + muxers + "]}",
                    sdk82 ? R"("velk_nvcsdk_version": "8.2")" : "");
}

// An output; `codecMembers` go into "output_codec" beside the engine and the codec.
std::string out(const std::string& id, const std::string& codecMembers = "") {
    return R"({"id": ")" + id + R"(", "output_codec": {"engine": "nvidia", "codec": "h264")" +
           (codecMembers.empty() ? "" : ", " + codecMembers) + "}}";
}

std::string mux(const std::string& url, const std::string& id, bool audio = true) {
    return R"({"url": ")" + url + R"(", "outputs": [")" + id + R"("], "audio": )" +
           (audio ? "true" : "false") + "}";
}

bool endedWith(VelkRig& rig, const std::string& name, int status) {
    return waitUntil([&] {
        const Json::Value entry = rig.status(name);
        return entry["state"] == "exited" && entry["last_end"]["exit_status"] == status;
    });
}

// ffprobe's "key=value" lines of `entries` for the frames of `filter` (a lavfi source reading a file).
std::vector<std::string> frameLines(VelkRig& rig, const std::string& filter, const std::string& entries) {
    const testkit::RunResult result =
        testkit::runProgram(rig.dir(), {FFPROBE_PATH, "-v", "error", "-f", "lavfi", "-i", filter,
                                        "-show_entries", entries, "-of", "default=nw=1"});
    std::vector<std::string> lines;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The time of the first frame after `from` seconds whose `tag` value reaches `threshold`: the flash in
// the pictures, the beep in the sound. NaN when there is none.
double firstAbove(const std::vector<std::string>& lines, const std::string& tag, double threshold,
                  double from) {
    double time = NAN;
    for (const std::string& line : lines) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "pts_time") {
            time = value == "N/A" ? NAN : std::atof(value.c_str());
        } else if (key == "TAG:" + tag && time >= from && value != "-inf" &&
                   std::atof(value.c_str()) >= threshold) {
            return time;
        }
    }
    return NAN;
}

// How far the beep lies behind the flash in a clip, in seconds.
double soundBehindPicture(VelkRig& rig, const std::string& path) {
    const double flash =
        firstAbove(frameLines(rig, "movie=" + path + ",signalstats", "frame=pts_time:frame_tags"),
                   "lavfi.signalstats.YAVG", 128, 0.5);
    const double beep = firstAbove(
        frameLines(rig, "amovie=" + path + ",astats=metadata=1:reset=1", "frame=pts_time:frame_tags"),
        "lavfi.astats.Overall.RMS_level", -30, 0.5);
    return beep - flash;
}

}  // namespace

// A source that grows from 640x360 to 1280x720, and one whose H.264 becomes HEVC on the same PID: the
// pictures reach the output, which keeps the first size, with both engine builds.
TEST(VelkSourceTest, OutputsGoOnAcrossALargerSizeAndACodecChange) {
    VelkRig rig;
    const std::string grows = joined(rig, "grows.ts",
                                     {rig.clip("small.ts", 2, "640x360", "libx264", 0),
                                      rig.clip("large.ts", 2, "1280x720", "libx264", 2)});
    const std::string recodes = joined(
        rig, "recodes.ts",
        {rig.clip("avc.ts", 2, "320x240", "libx264", 0), rig.clip("hevc.ts", 2, "320x240", "libx265", 2)});
    class Case {
    public:
        std::string name;
        std::string input;
        bool sdk82;
        std::string streams;
    };
    const Case cases[] = {{"grows12", grows, false, "h264,640,360"},
                          {"grows82", grows, true, "h264,640,360"},
                          {"recodes12", recodes, false, "h264,320,240"},
                          {"recodes82", recodes, true, "h264,320,240"}};
    std::string list;
    for (const Case& c : cases) {
        list += (list.empty() ? "" : ", ") + job(c.name, R"({"url": ")" + c.input + R"("})",
                                                 out("v", R"("bitrate": 400000)"),
                                                 mux(rig.file(c.name + ".ts"), "v"), c.sdk82);
    }
    rig.save("[" + list + "]");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(endedWith(rig, c.name, 0)) << rig.status(c.name) << rig.log();
        const std::string file = rig.file(c.name + ".ts");
        EXPECT_EQ(streamsOf(file), (std::vector<std::string>{c.streams, "aac"}));
        // Where the two clips meet, their stamps come 19 ms closer than a frame (the second one's audio
        // priming) and a codec switch starts at the new codec's first key picture: a picture or two
        // may go there.
        EXPECT_GE(videoTimestamps(file).size(), 97u);
    }
    EXPECT_NE(rig.log().find("creating the decoder again"), std::string::npos);
}

// A source whose size is unknown when it opens (its first seconds carry no parameter sets): the size
// comes from the stream, and an .mp4 output without "resolution" starts at it.
TEST(VelkSourceTest, SizeUnknownAtOpenIsTakenFromTheStream) {
    VelkRig rig;
    const std::string blind = rig.file("blind.ts");
    ffmpeg(rig, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "12", "-c:v", "libx264", "-g",
                 "25", "-bf", "0", "-bsf:v", "filter_units=remove_types=7|8", "-f", "mpegts", blind});
    const std::string input =
        joined(rig, "late.ts", {blind, rig.clip("seen.ts", 2, "320x240", "libx264", 12)});
    rig.save("[" +
             job("late", R"({"url": ")" + input + R"("})", out("v", R"("bitrate": 300000)"),
                 mux(rig.file("late.mp4"), "v", false)) +
             "]");
    ASSERT_TRUE(endedWith(rig, "late", 0)) << rig.status("late") << rig.log();
    EXPECT_NE(rig.log().find("open, mpegts 0x0"), std::string::npos) << rig.log();
    EXPECT_EQ(streamsOf(rig.file("late.mp4")), (std::vector<std::string>{"h264,320,240"}));
    EXPECT_GE(videoTimestamps(rig.file("late.mp4")).size(), 50u);
}

// A multi-program stream: "program" picks the video and its audio; without it, the audio follows the
// program of the video chosen.
TEST(VelkSourceTest, ProgramOfAMultiProgramStreamIsChosenWithItsAudio) {
    VelkRig rig;
    const std::string mpts = rig.file("mpts.ts");
    ffmpeg(rig, {"-f",       "lavfi",
                 "-i",       "testsrc2=size=320x240:rate=25",
                 "-f",       "lavfi",
                 "-i",       "sine=frequency=440:sample_rate=48000",
                 "-f",       "lavfi",
                 "-i",       "testsrc2=size=256x144:rate=25",
                 "-f",       "lavfi",
                 "-i",       "sine=frequency=880:sample_rate=44100",
                 "-t",       "2",
                 "-map",     "0:v",
                 "-map",     "1:a",
                 "-map",     "2:v",
                 "-map",     "3:a",
                 "-c:v",     "libx264",
                 "-g",       "25",
                 "-pix_fmt", "yuv420p",
                 "-c:a",     "mp2",
                 "-program", "program_num=7:title=one:st=0:st=1",
                 "-program", "program_num=9:title=two:st=2:st=3",
                 "-f",       "mpegts",
                 mpts});
    const std::string second = R"({"url": ")" + mpts + R"(", "program": 9})";
    const std::string any = R"({"url": ")" + mpts + R"("})";
    rig.save("[" + job("second", second, out("v"), mux(rig.file("second.ts"), "v")) + ", " +
             job("any", any, out("v"), mux(rig.file("any.ts"), "v")) + ", " +
             job("missing", R"({"url": ")" + mpts + R"(", "program": 3})", out("v"),
                 mux(rig.file("none.ts"), "v")) +
             "]");
    ASSERT_TRUE(endedWith(rig, "second", 0)) << rig.log();
    ASSERT_TRUE(endedWith(rig, "any", 0)) << rig.log();
    const auto sampleRate = [&](const std::string& path) {
        return testkit::runProgram(rig.dir(), {FFPROBE_PATH, "-v", "error", "-select_streams", "a:0",
                                               "-show_entries", "stream=sample_rate", "-of", "csv=p=0", path})
            .out.substr(0, 6);
    };
    EXPECT_EQ(streamsOf(rig.file("second.ts")), (std::vector<std::string>{"h264,256,144", "mp2"}));
    EXPECT_EQ(sampleRate(rig.file("second.ts")), "44100\n");
    const std::vector<std::string> chosen = streamsOf(rig.file("any.ts"));
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(sampleRate(rig.file("any.ts")), chosen[0] == "h264,256,144" ? "44100\n" : "48000\n");
    EXPECT_TRUE(waitUntil([&] { return rig.log().find("no program 3 in " + mpts) != std::string::npos; }))
        << rig.log();
}

// A new bitrate while a channel plays: only the encoder is made again; the pictures go on without a gap
// although the source's next key picture is ten seconds away.
TEST(VelkSourceTest, BitrateChangeKeepsThePicturesFlowing) {
    VelkRig rig;
    const std::string source = rig.file("long-gop.ts");
    ffmpeg(rig, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "8", "-c:v", "libx264", "-g",
                 "250", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "mpegts", source});
    const auto channel = [&](int bitrate) {
        return "[" +
               job("live", R"({"url": ")" + source + R"(", "realtime": true})",
                   out("v", R"("bitrate": )" + std::to_string(bitrate)),
                   mux(rig.file("live.ts"), "v", false)) +
               "]";
    };
    rig.save(channel(500000));
    ASSERT_TRUE(waitUntil([&] { return rig.stats("live")["progress"].asUInt64() > 50; })) << rig.log();
    rig.save(channel(250000));
    ASSERT_TRUE(waitUntil([&] { return rig.stats("live")["reloads"] == 1; })) << rig.log();
    ASSERT_TRUE(endedWith(rig, "live", 0)) << rig.status("live") << rig.log();
    const std::vector<int64_t> stamps = videoTimestamps(rig.file("live.ts"));
    EXPECT_GE(stamps.size(), 195u);
    int64_t widest = 0;
    for (size_t i = 1; i < stamps.size(); ++i) {
        widest = std::max(widest, stamps[i] - stamps[i - 1]);
    }
    EXPECT_LE(widest, 3 * 3600) << "a gap of " << widest / 90 << " ms";
}

// A flash with a beep: the sound stays with the picture within one audio frame, with 0, 2 or 4
// B-frames, on both engine builds.
TEST(VelkSourceTest, SoundStaysWithThePictureWithBFrames) {
    VelkRig rig;
    const std::string clip = rig.file("flash.ts");
    ffmpeg(
        rig,
        {"-f",       "lavfi",
         "-i",       "color=c=black:size=320x240:rate=25,drawbox=c=white:t=fill:enable='between(t,1,1.03)'",
         "-f",       "lavfi",
         "-i",       "aevalsrc='if(between(t,1,1.04),sin(2*PI*1000*t),0)':s=48000",
         "-t",       "2",
         "-c:v",     "libx264",
         "-g",       "25",
         "-bf",      "0",
         "-pix_fmt", "yuv420p",
         "-c:a",     "aac",
         "-f",       "mpegts",
         clip});
    const double reference = soundBehindPicture(rig, clip);
    ASSERT_FALSE(std::isnan(reference));
    std::string list;
    std::vector<std::string> names;
    for (int bframes : {0, 2, 4}) {
        for (bool sdk82 : {false, true}) {
            const std::string name = "b" + std::to_string(bframes) + (sdk82 ? "_82" : "_12");
            names.push_back(name);
            list += (list.empty() ? "" : ", ") +
                    job(name, R"({"url": ")" + clip + R"("})",
                        out("v", R"("bitrate": 500000, "bframes": )" + std::to_string(bframes)),
                        mux(rig.file(name + ".ts"), "v"), sdk82);
        }
    }
    rig.save("[" + list + "]");
    const double audioFrame = 1024.0 / 48000;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(endedWith(rig, name, 0)) << rig.status(name) << rig.log();
        const double offset = soundBehindPicture(rig, rig.file(name + ".ts"));
        ASSERT_FALSE(std::isnan(offset));
        EXPECT_LE(std::fabs(offset - reference), audioFrame)
            << "sound behind picture by " << offset << " s, source " << reference << " s";
    }
}
