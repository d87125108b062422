// The transcoder as the appliance runs it: instances saved over the web API of the real supervisor,
// `velk` on a private bus with the soft platform, outputs judged with ffprobe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "VelkRig.h"

using namespace velktest;
using svtest::waitUntil;

namespace {

// A document with one input and one stream processor whose outputs go to the given muxers.
std::string document(const std::string& input, const std::string& outputs, const std::string& muxers,
                     const std::string& processorMembers = "") {
    return R"({"inputs": [)" + input + R"(], "stream_processors": [{"input": 0, )" + processorMembers +
           R"("outputs": [)" + outputs + R"(]}], "output_muxers": [)" + muxers + "]}";
}

std::string output(const std::string& id, const std::string& codec, int width, int height, int bitrate) {
    return R"({"id": ")" + id + R"(", "output_codec": {"engine": "nvidia", "codec": ")" + codec +
           R"(", "resolution": {"width": )" + std::to_string(width) + R"(, "height": )" +
           std::to_string(height) + R"(}, "framerate": 25, "bitrate": )" + std::to_string(bitrate) + "}}";
}

std::string muxer(const std::string& url, const std::string& id, bool audio) {
    return R"({"url": ")" + url + R"(", "outputs": [")" + id + R"("], "audio": )" +
           (audio ? "true" : "false") + "}";
}

std::string udp(unsigned short port) {
    return "udp://127.0.0.1:" + std::to_string(port);
}

bool rising(const std::vector<int64_t>& timestamps) {
    return std::adjacent_find(timestamps.begin(), timestamps.end(),
                              [](int64_t a, int64_t b) { return b <= a; }) == timestamps.end();
}

bool exitedWith(VelkRig& rig, const std::string& name, int status) {
    return waitUntil([&] {
        const Json::Value entry = rig.status(name);
        return entry["state"] == "exited" && entry["last_end"]["exit_status"] == status;
    });
}

}  // namespace

// A file job with both engine builds: every picture of a two-second clip reaches a file with the
// audio and a UDP stream, each at its own size and codec; the job ends with status 0.
TEST(VelkTest, FileJobsFillAFileAndAUdpStreamAndEnd) {
    VelkRig rig;
    const std::string clip = rig.clip("clip.mp4", 2, "320x240");
    UdpCapture udp12(rig.file("udp12.ts"));
    UdpCapture udp82(rig.file("udp82.ts"));
    const std::string outputs =
        output("big", "h264", 256, 144, 400000) + ", " + output("small", "hevc", 160, 96, 200000);
    const std::string job12 =
        document(R"({"url": ")" + clip + R"("})", outputs,
                 muxer(rig.file("job12.ts"), "big", true) + ", " + muxer(udp(udp12.port()), "small", false));
    const std::string job82 =
        document(R"({"url": ")" + clip + R"("})", outputs,
                 muxer(rig.file("job82.ts"), "big", true) + ", " + muxer(udp(udp82.port()), "small", false));
    rig.save("[" + instance("job12", job12) + ", " +
             instance("job82", job82, R"("velk_nvcsdk_version": "8.2")") + "]");

    for (const char* name : {"job12", "job82"}) {
        ASSERT_TRUE(exitedWith(rig, name, 0)) << name << rig.status(name) << rig.log();
    }
    EXPECT_NE(
        rig.log().find("libvelkengine_nv_10.0_cuda_rev1.so, 1 input(s), 1 stream processor(s), 2 muxer(s)"),
        std::string::npos);
    for (const char* build : {"12", "82"}) {
        const std::string file = rig.file(std::string("job") + build + ".ts");
        EXPECT_EQ(streamsOf(file), (std::vector<std::string>{"h264,256,144", "aac"})) << build;
        const std::vector<int64_t> big = videoTimestamps(file);
        EXPECT_EQ(big.size(), 50u) << build;
        EXPECT_TRUE(rising(big)) << build;
        const std::string stream = rig.file(std::string("udp") + build + ".ts");
        EXPECT_TRUE(waitUntil([&] { return videoTimestamps(stream).size() == 50u; })) << build;
        EXPECT_EQ(streamsOf(stream), (std::vector<std::string>{"hevc,160,96"})) << build;
        EXPECT_TRUE(rising(videoTimestamps(stream))) << build;
    }
}

// A looping real-time channel: its statistics, a reload that changes the bitrate, a reload that
// changes nothing, one that changes the input, a second process under its name, kill -9 and the restart, and
// SIGUSR1, which leaves a complete file and status 0.
TEST(VelkTest, LiveChannelReloadsRestartsAndDrainsOnExit) {
    VelkRig rig;
    const std::string clip = rig.clip("clip.mp4", 1, "320x240");
    UdpCapture stream(rig.file("live.ts"));
    auto live = [&](int bitrate, int timeoutMs = 3000) {
        return instance(
            "live",
            document(
                R"({"url": ")" + clip + R"(", "loop": true, "realtime": true, "timeout_ms": )" +
                    std::to_string(timeoutMs) + "}",
                output("hd", "h264", 320, 240, bitrate) + ", " + output("file", "h264", 160, 120, 100000),
                muxer(udp(stream.port()), "hd", true) + ", " + muxer(rig.file("record.ts"), "file", false)),
            R"("force_restart": true)");
    };
    rig.save("[" + live(500000) + "]");
    Json::Value stats;
    ASSERT_TRUE(waitUntil([&] {
        stats = rig.stats("live");
        return stats["outputs"][0]["fps"].asDouble() > 0 && stats["progress"].asUInt64() > 40;
    })) << stats
        << rig.log();
    EXPECT_EQ(stats["name_id"], "live");
    EXPECT_EQ(stats["reloads"], 0);
    EXPECT_TRUE(stats["uptime"].isIntegral());
    ASSERT_EQ(stats["inputs"].size(), 1u);
    EXPECT_EQ(stats["inputs"][0]["url"], clip);
    EXPECT_EQ(stats["inputs"][0]["state"], "connected");
    EXPECT_EQ(stats["inputs"][0]["errors"], 0);
    EXPECT_EQ(stats["inputs"][0]["reconnects"], 0);
    EXPECT_GT(stats["inputs"][0]["packets"].asUInt64(), 0u);
    std::vector<std::string> members = stats["outputs"][0].getMemberNames();
    EXPECT_EQ(members, (std::vector<std::string>{"bitrate", "codec", "dropped", "fps", "frames", "height",
                                                 "id", "width"}));
    EXPECT_EQ(stats["outputs"][0]["id"], "hd");
    EXPECT_EQ(stats["outputs"][0]["codec"], "h264");
    EXPECT_EQ(stats["outputs"][0]["width"], 320);
    EXPECT_EQ(stats["outputs"][1]["height"], 120);
    EXPECT_EQ(stats["muxers"][0].getMemberNames(),
              (std::vector<std::string>{"bitrate", "bytes", "drop_reason", "dropped", "errors", "url"}));
    EXPECT_EQ(stats["muxers"][0]["dropped"], 0);
    EXPECT_EQ(stats["muxers"][0]["drop_reason"], "");
    EXPECT_EQ(stats["muxers"][0]["url"], udp(stream.port()));
    EXPECT_GT(stats["muxers"][0]["bytes"].asUInt64(), 0u);
    EXPECT_EQ(stats["muxers"][1]["errors"], 0);
    // Real time: about 25 pictures a second.
    EXPECT_LT(stats["outputs"][0]["fps"].asDouble(), 40);

    // Placed by its configured score (320x240 and 160x120 at 25 pictures a second), then re-scored by
    // the load it reports: what it really encodes (a one-second clip looped with a tenth of a second
    // between loops gives about 23 pictures a second; a busy machine slows it further).
    const std::string assigned = "Assign nvidia (live => 00000000:01:00.0), balancing score: ";
    std::vector<uint64_t> scores;
    ASSERT_TRUE(waitUntil([&] {
        scores.clear();
        for (const std::string& line : testkit::split(rig.log(), '\n')) {
            const size_t at = line.find(assigned);
            if (at != std::string::npos) {
                scores.push_back(std::stoull(line.substr(at + assigned.size())));
            }
        }
        return scores.size() >= 2;
    })) << rig.log();
    EXPECT_EQ(scores[0], 2400000u);
    EXPECT_GT(scores[1], 1200000u);
    EXPECT_LT(scores[1], 2500000u);

    // A changed bitrate is applied in the same process; an unchanged document changes nothing.
    const pid_t first = rig.pid("live");
    rig.save("[" + live(300000) + "]");
    ASSERT_TRUE(waitUntil([&] { return rig.stats("live")["reloads"] == 1; })) << rig.log();
    EXPECT_NE(rig.log().find("Configuration changed: new encoder settings (name_id=live)"),
              std::string::npos);
    kill(first, SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return rig.stats("live")["reloads"] == 2; }));
    EXPECT_NE(rig.log().find("Configuration unchanged (name_id=live)"), std::string::npos);
    EXPECT_EQ(rig.pid("live"), first);
    // Another input setting: the pipeline starts anew in the same process.
    const uint64_t progress = rig.stats("live")["progress"].asUInt64();
    rig.save("[" + live(300000, 2000) + "]");
    ASSERT_TRUE(waitUntil([&] { return rig.stats("live")["reloads"] == 3; })) << rig.log();
    EXPECT_NE(rig.log().find("Configuration changed: restarting the pipeline (name_id=live)"),
              std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return rig.stats("live")["progress"].asUInt64() > progress + 25; }));
    EXPECT_EQ(rig.pid("live"), first);

    // No bus: 225; the name is taken by the running process: 226.
    for (const auto& run : {std::make_pair(std::string("unix:path=/nonexistent/bus"), 225),
                            std::make_pair(rig.busAddress(), 226)}) {
        const testkit::RunResult second =
            testkit::runProgram(rig.dir(), {VELK_BINARY, "--supervisor-config-name=live", "--supervisor-dbus",
                                            "--dbus-address=" + run.first, ""});
        EXPECT_EQ(second.status, run.second) << second.err;
    }

    // kill -9: the supervisor starts it again, and it carries on.
    kill(first, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return rig.pid("live") > 0 && rig.pid("live") != first; }))
        << rig.status("live");
    // Statistics up to a second old may still be the killed process's: the new one has had no reload.
    ASSERT_TRUE(waitUntil([&] {
        const Json::Value stats = rig.stats("live");
        return stats["reloads"] == 0 && stats["progress"].asUInt64() > 60;
    })) << rig.log();

    // SIGUSR1: drained, the file finished, status 0 and no restart.
    kill(rig.pid("live"), SIGUSR1);
    ASSERT_TRUE(exitedWith(rig, "live", 0)) << rig.status("live");
    const std::vector<int64_t> recorded = videoTimestamps(rig.file("record.ts"));
    EXPECT_GT(recorded.size(), 25u);
    EXPECT_TRUE(rising(recorded));
    testkit::RunResult decoded = testkit::runProgram(
        rig.dir(), {FFPROBE_PATH, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                    "stream=nb_read_frames", "-of", "csv=p=0", rig.file("record.ts")});
    EXPECT_EQ(decoded.err, "");
    EXPECT_EQ(decoded.out.substr(0, decoded.out.find('\n')), std::to_string(recorded.size()));
    // Across the loops, the reload and the restart the stream's time stamps never ran back.
    EXPECT_TRUE(rising(videoTimestamps(stream.path())));
}

// A UDP input that stops and comes back: "reconnecting", then "connected" again, with the output's
// time stamps still rising.
TEST(VelkTest, UdpInputThatStopsAndReturnsIsReconnected) {
    VelkRig rig;
    const std::string clip = rig.clip("clip.mp4", 1, "320x240");
    UdpCapture stream(rig.file("out.ts"));
    const unsigned short inputPort = freeUdpPort();
    const std::vector<std::string> sender = {
        FFMPEG_PATH, "-nostdin", "-v", "error", "-re", "-stream_loop", "-1",
        "-i",        clip,       "-c", "copy",  "-f",  "mpegts",       udp(inputPort) + "?pkt_size=1316"};
    auto sending = std::make_unique<Background>(sender);
    rig.save("[" +
             instance("relay", document(R"({"url": ")" + udp(inputPort) + R"(", "timeout_ms": 1000})",
                                        output("sd", "h264", 160, 120, 200000),
                                        muxer(udp(stream.port()), "sd", true) + ", " +
                                            muxer(rig.file("later/out.ts"), "sd", false))) +
             "]");
    auto inputState = [&] { return rig.stats("relay")["inputs"][0]["state"].asString(); };
    ASSERT_TRUE(waitUntil([&] {
        return inputState() == "connected" && rig.stats("relay")["progress"].asUInt64() > 10;
    })) << rig.log();
    EXPECT_EQ(rig.stats("relay")["muxers"][1]["bytes"], 0);
    ASSERT_TRUE(waitUntil([&] { return rig.stats("relay")["muxers"][1]["errors"].asUInt64() > 0; }));
    ASSERT_EQ(mkdir(rig.file("later").c_str(), 0755), 0);
    ASSERT_TRUE(waitUntil([&] { return rig.stats("relay")["muxers"][1]["bytes"].asUInt64() > 0; }))
        << rig.log();

    sending.reset();
    ASSERT_TRUE(waitUntil([&] { return inputState() == "reconnecting"; })) << rig.stats("relay");
    const std::string beforeGap = svtest::readFile(stream.path());
    const uint64_t before = rig.stats("relay")["progress"].asUInt64();
    sending = std::make_unique<Background>(sender);
    ASSERT_TRUE(waitUntil([&] {
        const Json::Value stats = rig.stats("relay");
        return stats["inputs"][0]["state"] == "connected" && stats["progress"].asUInt64() > before + 10;
    })) << rig.stats("relay");
    EXPECT_GE(rig.stats("relay")["inputs"][0]["reconnects"].asUInt64(), 1u);
    EXPECT_GT(rig.pid("relay"), 0);
    EXPECT_TRUE(rising(videoTimestamps(stream.path())));
    // A receiver that joins late finds the parameter sets at the next key picture. Judged on what was
    // sent before the gap: after a reconnect the soft encoder does not always place its next key
    // picture within the capture.
    const std::string joined = beforeGap.substr(beforeGap.size() / 3 / 1316 * 1316);
    svtest::writeFile(rig.file("joined.ts"), joined);
    EXPECT_EQ(streamsOf(rig.file("joined.ts")), (std::vector<std::string>{"h264,160,120", "aac"}));
}

// Damaged stretches of an input are counted as errors and skipped; the channel plays on.
TEST(VelkTest, DamagedInputIsCountedAndSkipped) {
    VelkRig rig;
    const std::string clip = rig.clip("clip.mp4", 2, "320x240");
    const std::string damaged = rig.file("damaged.ts");
    testkit::runProgram(rig.dir(), {FFMPEG_PATH, "-nostdin", "-v", "error", "-y", "-i", clip, "-c", "copy",
                                    "-f", "mpegts", damaged});
    std::string bytes = svtest::readFile(damaged);
    ASSERT_GT(bytes.size(), 40000u);
    std::mt19937 noise(7);
    for (size_t start : {bytes.size() / 4, bytes.size() / 2, bytes.size() * 3 / 4}) {
        for (size_t i = start; i < start + 3000; ++i) {
            bytes[i] = static_cast<char>(noise());
        }
    }
    svtest::writeFile(damaged, bytes);
    UdpCapture stream(rig.file("out.ts"));
    rig.save("[" +
             instance("damaged", document(R"({"url": ")" + damaged + R"(", "loop": true, "realtime": true})",
                                          output("sd", "h264", 160, 120, 200000),
                                          muxer(udp(stream.port()), "sd", true))) +
             "]");
    ASSERT_TRUE(waitUntil([&] {
        const Json::Value stats = rig.stats("damaged");
        return stats["inputs"][0]["errors"].asUInt64() > 0 && stats["progress"].asUInt64() > 60;
    })) << rig.stats("damaged")
        << rig.log();
    const Json::Value status = rig.status("damaged");
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(status["restarts"], 0);
    EXPECT_EQ(rig.stats("damaged")["inputs"][0]["state"], "connected");
}

// A document the transcoder cannot use: the supervisor refuses it with the transcoder's own words and
// the member's path; started all the same (under another program name, whose documents the
// supervisor does not read), it ends the transcoder with status 1 and one line naming the member.
TEST(VelkTest, UnusableDocumentsEndWithOneLineNamingTheMember) {
    VelkRig rig;
    struct Case {
        const char* name;
        std::string config;
        const char* problem;
    } cases[] = {
        {"nourl", document(R"({"loop": true})", output("a", "h264", 0, 0, 0), muxer("/tmp/x.ts", "a", false)),
         R"("inputs"[0]."url": missing)"},
        {"codec", document(R"({"url": "x.ts"})", output("a", "vp9", 0, 0, 0), muxer("/tmp/x.ts", "a", false)),
         R"("stream_processors"[0]."outputs"[0]."output_codec"."codec": must be "h264", "hevc" or "av1")"},
        {"muxid",
         document(R"({"url": "x.ts"})", output("a", "h264", 0, 0, 0), muxer("/tmp/x.ts", "b", false)),
         R"("output_muxers"[0]."outputs"[0]: must be the "id" of an output of "stream_processors")"},
        {"twice",
         document(R"({"url": "x.ts"})", output("a", "h264", 0, 0, 0),
                  R"({"url": "/tmp/x.ts", "outputs": ["a", "a"]})"),
         R"("output_muxers"[0]."outputs"[1]: "a" is listed twice)"},
        {"backup",
         R"({"inputs": [{"url": "x.ts"}], "stream_processors": [{"input": 0, "backup_inputs": [0], "outputs": [)" +
             output("a", "h264", 0, 0, 0) + R"(]}], "output_muxers": [)" + muxer("/tmp/x.ts", "a", false) +
             "]}",
         R"("stream_processors"[0]."backup_inputs"[0]: names an input this processor already uses)"},
        {"slate",
         R"({"inputs": [{"url": "x.ts"}], "stream_processors": [{"input": 0, "slate": {"color": "red"}, "outputs": [)" +
             output("a", "h264", 0, 0, 0) + R"(]}], "output_muxers": [)" + muxer("/tmp/x.ts", "a", false) +
             "]}",
         R"("stream_processors"[0]."slate"."color": must be "#RRGGBB")"},
        {"audio",
         document(R"({"url": "x.ts"})", output("a", "h264", 0, 0, 0),
                  R"({"url": "/tmp/x.ts", "outputs": ["a"], "audio": {"codec": "mp3"}})"),
         R"("output_muxers"[0]."audio"."codec": must be "aac")"},
        {"format",
         document(R"({"url": "x.ts"})", output("a", "h264", 0, 0, 0), muxer("/tmp/x.unknown", "a", false)),
         R"("output_muxers"[0]."url": no muxer known for this URL; name one in "format")"},
    };
    std::string list;
    for (const Case& c : cases) {
        EXPECT_EQ(
            rig.save("[" + instance(c.name, c.config) + "]"),
            std::string("{\n\t\"code\" : 400,\n\t\"response\" : \"\\\"config\\\"[0].\\\"velk_config\\\".") +
                Json::valueToQuotedString(c.problem).substr(1) + ",\n\t\"success\" : false\n}")
            << c.name;
        const std::string unchecked = R"("path_to_binary": ")" + rig.uncheckedVelk() + "\"";
        list += (list.empty() ? "" : ", ") + instance(c.name, c.config, unchecked);
    }
    rig.save("[" + list + "]");
    for (const Case& c : cases) {
        EXPECT_TRUE(exitedWith(rig, c.name, 1)) << c.name << rig.status(c.name);
        const std::string log = rig.log();
        EXPECT_NE(log.find(std::string("[ERR] [main.cpp:")), std::string::npos);
        const std::string line = std::string("Configuration: ") + c.problem + " (name_id=" + c.name + ")";
        EXPECT_NE(log.find("] " + line + "\n"), std::string::npos) << line << "\n" << log;
    }
}

// A reload with a document the transcoder refuses keeps the channel on air with the document it
// has: the reason is logged and reported as "config_error" until a good document comes.
TEST(VelkTest, RefusedReloadKeepsTheRunningDocument) {
    VelkRig rig;
    const std::string clip = rig.clip("clip.mp4", 1, "320x240");
    UdpCapture stream(rig.file("live.ts"));
    auto live = [&](const std::string& codec, int bitrate) {
        return "[" +
               instance(
                   "live",
                   document(R"({"url": ")" + clip + R"(", "loop": true, "realtime": true})",
                            output("hd", codec, 320, 240, bitrate), muxer(udp(stream.port()), "hd", false)),
                   R"("path_to_binary": ")" + rig.uncheckedVelk() + "\"") +
               "]";
    };
    rig.save(live("h264", 300000));
    Json::Value stats;
    ASSERT_TRUE(waitUntil([&] {
        stats = rig.stats("live");
        return stats["progress"].asUInt64() > 10;
    })) << stats
        << rig.log();
    EXPECT_EQ(stats["config_error"], "");
    const pid_t pid = rig.pid("live");

    rig.save(live("h246", 300000));
    const std::string problem =
        R"("stream_processors"[0]."outputs"[0]."output_codec"."codec": must be "h264", "hevc" or "av1")";
    ASSERT_TRUE(waitUntil([&] {
        stats = rig.stats("live");
        return stats["reloads"] == 1;
    })) << stats
        << rig.log();
    EXPECT_EQ(stats["config_error"], problem);
    const uint64_t progress = stats["progress"].asUInt64();
    ASSERT_TRUE(waitUntil([&] { return rig.stats("live")["progress"].asUInt64() > progress + 25; }));
    EXPECT_EQ(rig.pid("live"), pid);
    const std::string log = rig.log();
    EXPECT_NE(log.find("Configuration: " + problem + " (name_id=live)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Reload refused, going on with the configuration in use (name_id=live)\n"),
              std::string::npos);

    rig.save(live("h264", 400000));
    ASSERT_TRUE(waitUntil([&] {
        stats = rig.stats("live");
        return stats["reloads"] == 2;
    })) << stats;
    EXPECT_EQ(stats["config_error"], "");
    EXPECT_EQ(rig.pid("live"), pid);
}

// A job whose output cannot be completed (the device is full when the trailer goes out) has not
// finished: status 1 and a line saying so, not status 0 over an incomplete file.
TEST(VelkTest, JobWhoseOutputCannotBeCompletedFails) {
    VelkRig rig;
    const std::string clip = rig.clip("clip.mp4", 1, "320x240");
    rig.save("[" +
             instance("full", document(R"({"url": ")" + clip + R"("})", output("a", "h264", 160, 120, 50000),
                                       R"({"url": "/dev/full", "format": "mpegts", "outputs": ["a"]})")) +
             "]");
    ASSERT_TRUE(exitedWith(rig, "full", 1)) << rig.status("full") << rig.log();
    const std::string log = rig.log();
    EXPECT_NE(log.find("] Muxer \"/dev/full\": cannot write the trailer: No space left on device\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] An output could not be completed (name_id=full)\n"), std::string::npos) << log;
}

// A source whose stamps start over (a playout looping a 6 s clip, a sender replaced by another) keeps
// its output going: the output carries the pictures sent, with stamps that keep rising.
TEST(VelkTest, SourceStampsStartingOverKeepTheOutputGoing) {
    VelkRig rig;
    const std::string clip = rig.clip("clip.mp4", 6, "320x240");
    const std::string ts = rig.file("clip.ts");
    testkit::runProgram(rig.dir(), {FFMPEG_PATH, "-nostdin", "-v", "error", "-y", "-i", clip, "-c", "copy",
                                    "-f", "mpegts", ts});
    // Each case sends the clip twice, its stamps starting over the second time: 300 pictures.
    struct Case {
        std::string name;
        unsigned short input;
        std::unique_ptr<UdpCapture> output;
    };
    std::vector<Case> cases;
    for (const char* name : {"looped", "replaced"}) {
        cases.push_back(
            {name, freeUdpPort(), std::make_unique<UdpCapture>(rig.file(std::string(name) + ".ts"))});
    }
    std::string list;
    for (const Case& c : cases) {
        list += (list.empty() ? "" : ", ") +
                // The source's own pictures are counted: no slate in the pause between its two runs.
                instance(c.name, document(R"({"url": ")" + udp(c.input) + R"(", "timeout_ms": 3000})",
                                          output("sd", "h264", 160, 120, 200000),
                                          muxer(udp(c.output->port()), "sd", true), R"("slate": false, )"));
    }
    rig.save("[" + list + "]");
    for (const Case& c : cases) {
        ASSERT_TRUE(waitUntil([&] { return udpPortBound(c.input); })) << c.name << rig.log();
    }
    UdpLoopSender looped(ts, cases[0].input, 2, 6.0);
    std::atomic<bool> replacedDone{false};
    std::thread replaced([&] {
        for (int run = 0; run < 2; ++run) {
            testkit::runProgram(rig.dir(), {FFMPEG_PATH, "-nostdin", "-v", "error", "-re", "-i", ts, "-c",
                                            "copy", "-f", "mpegts", udp(cases[1].input) + "?pkt_size=1316"});
        }
        replacedDone = true;
    });
    ASSERT_TRUE(waitUntil([&] { return looped.done() && replacedDone; }, std::chrono::seconds(60)));
    replaced.join();
    for (Case& c : cases) {
        // The sender is gone: the input waits for it again once it has handed on everything.
        ASSERT_TRUE(waitUntil([&] { return rig.stats(c.name)["inputs"][0]["state"] == "reconnecting"; }))
            << c.name << rig.stats(c.name);
        const Json::Value stats = rig.stats(c.name);
        EXPECT_EQ(stats["muxers"][0]["dropped"], 0) << c.name << stats;
        EXPECT_EQ(stats["outputs"][0]["dropped"], 0) << c.name << stats;
        const uint64_t taken = stats["outputs"][0]["frames"].asUInt64();
        EXPECT_GE(taken, 285u) << c.name << stats << rig.log();
        // What the muxer took reached the receiver, in order.
        const std::vector<int64_t> received = videoTimestamps(c.output->path());
        EXPECT_GE(received.size() + 5, taken) << c.name;
        EXPECT_TRUE(rising(received)) << c.name;
    }
}

// Outputs that cannot take what they get (a TCP receiver that stopped reading, an SRT listener that
// nobody called) drop their own packets, counted with the reason and logged once, while a UDP output
// of the same pictures keeps its pace; SIGUSR1 still ends the process, with status 0, before the
// supervisor's deadline.
TEST(VelkTest, BlockedOutputsDropTheirOwnPacketsAndHoldUpNoOther) {
    VelkRig rig;
    const std::string clip = rig.clip("clip.mp4", 2, "320x240");
    UdpCapture stream(rig.file("udp.ts"));
    SilentTcpReceiver receiver;
    const std::string tcp = "tcp://127.0.0.1:" + std::to_string(receiver.port());
    const std::string srt = "srt://127.0.0.1:" + std::to_string(freeUdpPort()) + "?mode=listener";
    rig.save(
        "[" +
        instance("blocked", document(R"({"url": ")" + clip + R"(", "loop": true, "realtime": true})",
                                     output("hd", "h264", 320, 240, 1500000),
                                     muxer(udp(stream.port()), "hd", true) + ", " + R"({"url": ")" + tcp +
                                         R"(", "format": "mpegts", "outputs": ["hd"], "audio": true}, )" +
                                         muxer(srt, "hd", false))) +
        "]");
    auto muxerStats = [&](int index) { return rig.stats("blocked")["muxers"][index]; };
    ASSERT_TRUE(waitUntil([&] {
        return muxerStats(1)["drop_reason"] == "queue full" && muxerStats(2)["drop_reason"] == "not open";
    })) << rig.stats("blocked")
        << rig.log();
    EXPECT_TRUE(receiver.connected());
    // From here every picture the TCP output drops is one the UDP output sends.
    const size_t before = videoTimestamps(stream.path()).size();
    const uint64_t dropped = muxerStats(1)["dropped"].asUInt64();
    ASSERT_TRUE(waitUntil([&] { return muxerStats(1)["dropped"].asUInt64() >= dropped + 75; }));
    const uint64_t droppedMeanwhile = muxerStats(1)["dropped"].asUInt64() - dropped;
    EXPECT_TRUE(waitUntil([&] { return videoTimestamps(stream.path()).size() >= before + droppedMeanwhile; }))
        << videoTimestamps(stream.path()).size() << " " << before << " " << droppedMeanwhile;
    const std::string log = rig.log();
    for (const std::string& line : {"] Muxer \"" + tcp + "\": dropping packets: queue full\n",
                                    "] Muxer \"" + srt + "\": dropping packets: not open\n"}) {
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 1u) << line << log;
    }
    EXPECT_EQ(rig.stats("blocked")["muxers"][0]["dropped"], 0);

    kill(rig.pid("blocked"), SIGUSR1);
    ASSERT_TRUE(exitedWith(rig, "blocked", 0)) << rig.status("blocked") << rig.log();
}

namespace {

off_t sizeOf(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

// ffprobe's decoded pictures of the first video stream and what it said on its error output.
std::pair<size_t, std::string> decodedPictures(const std::string& dir, const std::string& path) {
    const testkit::RunResult result =
        testkit::runProgram(dir, {FFPROBE_PATH, "-v", "error", "-count_frames", "-select_streams", "v:0",
                                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
    return {std::stoul("0" + result.out.substr(0, result.out.find('\n'))), result.err};
}

}  // namespace

// A transport stream recording is carried on, never cut short: across writes that fail (a file-size
// limit put on the running process, then lifted), a reload that restarts the pipeline and kill -9,
// every byte written before stays, what follows is appended with stamps that keep rising, and the
// whole recording decodes.
TEST(VelkTest, RecordingIsCarriedOnAcrossWriteErrorsReloadsAndKills) {
    VelkRig rig;
    const std::string clip = rig.clip("clip.mp4", 1, "320x240");
    const std::string record = rig.file("record.ts");
    auto channel = [&](int timeoutMs) {
        return "[" +
               instance(
                   "rec",
                   document(R"({"url": ")" + clip + R"(", "loop": true, "realtime": true, "timeout_ms": )" +
                                std::to_string(timeoutMs) + "}",
                            output("rec", "h264", 160, 120, 300000), muxer(record, "rec", true)),
                   R"("force_restart": true)") +
               "]";
    };
    rig.save(channel(3000));
    std::vector<std::string> kept;  // the file as it was before each event
    auto grows = [&](const char* event) {
        const off_t from = sizeOf(record);
        EXPECT_TRUE(waitUntil([&] { return sizeOf(record) > from + 30000; })) << event << rig.log();
        kept.push_back(svtest::readFile(record));
    };
    grows("start");

    const pid_t first = rig.pid("rec");
    const std::string limit = "--fsize=" + std::to_string(sizeOf(record) + 20000) + ":";
    ASSERT_EQ(
        testkit::runProgram(rig.dir(), {"/usr/bin/prlimit", "--pid", std::to_string(first), limit}).status,
        0);
    ASSERT_TRUE(waitUntil([&] { return rig.stats("rec")["muxers"][0]["errors"].asUInt64() > 0; }))
        << rig.log();
    ASSERT_EQ(testkit::runProgram(rig.dir(),
                                  {"/usr/bin/prlimit", "--pid", std::to_string(first), "--fsize=unlimited:"})
                  .status,
              0);
    grows("write errors");

    rig.save(channel(2000));
    ASSERT_TRUE(waitUntil([&] { return rig.stats("rec")["reloads"] == 1; })) << rig.log();
    grows("reload");

    kill(first, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return rig.pid("rec") > 0 && rig.pid("rec") != first; }))
        << rig.status("rec");
    grows("kill -9");
    // The new process's own statistics (not the killed one's, which may linger for a second).
    ASSERT_TRUE(waitUntil([&] { return rig.stats("rec")["reloads"] == 0; }));
    kill(rig.pid("rec"), SIGUSR1);
    ASSERT_TRUE(exitedWith(rig, "rec", 0)) << rig.status("rec") << rig.log();

    const std::string final = svtest::readFile(record);
    for (size_t i = 0; i < kept.size(); ++i) {
        // What a transport packet cut in two by the failing write or the kill left is trimmed, no more.
        const size_t whole = kept[i].size() / 188 * 188;
        EXPECT_EQ(final.compare(0, whole, kept[i], 0, whole), 0) << "event " << i;
    }
    const std::vector<int64_t> stamps = videoTimestamps(record);
    EXPECT_TRUE(rising(stamps));
    const auto decoded = decodedPictures(rig.dir(), record);
    EXPECT_GE(decoded.first + 4, stamps.size()) << decoded.second;
    EXPECT_GT(stamps.size(), 100u);
}

// A recording in a format with its own header starts at 0 and lasts as long as its pictures; a
// pipeline restart does not overwrite it: the next recording goes to a file named after its start.
TEST(VelkTest, HeaderFormatRecordingsStartAtZeroAndAreNeverOverwritten) {
    VelkRig rig;
    const std::string clip = rig.clip("clip.mp4", 1, "320x240");
    struct Case {
        const char* extension;
    } cases[] = {{"mp4"}, {"mkv"}};
    auto channels = [&](int timeoutMs) {
        std::string list;
        for (const Case& c : cases) {
            list +=
                (list.empty() ? "" : ", ") +
                instance(
                    c.extension,
                    document(R"({"url": ")" + clip + R"(", "loop": true, "realtime": true, "timeout_ms": )" +
                                 std::to_string(timeoutMs) + "}",
                             output("rec", "h264", 160, 120, 200000),
                             muxer(rig.file(std::string("rec/record.") + c.extension), "rec", true)));
        }
        return "[" + list + "]";
    };
    ASSERT_EQ(mkdir(rig.file("rec").c_str(), 0755), 0);
    rig.save(channels(3000));
    for (const Case& c : cases) {
        ASSERT_TRUE(waitUntil([&] { return rig.stats(c.extension)["progress"].asUInt64() > 50; }))
            << rig.log();
    }
    rig.save(channels(2000));
    for (const Case& c : cases) {
        ASSERT_TRUE(waitUntil([&] {
            const Json::Value stats = rig.stats(c.extension);
            return stats["reloads"] == 1 && stats["progress"].asUInt64() > 100;
        })) << rig.log();
        kill(rig.pid(c.extension), SIGUSR1);
    }
    for (const Case& c : cases) {
        ASSERT_TRUE(exitedWith(rig, c.extension, 0)) << rig.status(c.extension) << rig.log();
        std::vector<std::string> files;
        for (const std::string& name :
             testkit::split(testkit::runProgram(rig.dir(), {"/bin/ls", rig.file("rec")}).out, '\n')) {
            if (name.size() > 4 && name.compare(name.size() - 3, 3, c.extension) == 0) {
                files.push_back(name);
            }
        }
        ASSERT_EQ(files.size(), 2u) << c.extension;
        EXPECT_TRUE(
            std::regex_match(files[0], std::regex(std::string("record-[0-9]{8}-[0-9]{6}\\.") + c.extension)))
            << files[0];
        EXPECT_EQ(files[1], std::string("record.") + c.extension);
        for (const std::string& name : files) {
            const std::string path = rig.file("rec/" + name);
            const testkit::RunResult format =
                testkit::runProgram(rig.dir(), {FFPROBE_PATH, "-v", "error", "-show_entries",
                                                "format=start_time,duration", "-of", "csv=p=0", path});
            const std::vector<std::string> fields =
                testkit::split(format.out.substr(0, format.out.find('\n')), ',');
            ASSERT_EQ(fields.size(), 2u) << format.out << format.err;
            const size_t pictures = videoTimestamps(path).size();
            EXPECT_GT(pictures, 40u) << path;
            EXPECT_LT(std::fabs(std::stod(fields[0])), 0.1) << path;
            EXPECT_NEAR(std::stod(fields[1]), pictures / 25.0, 0.5) << path;
            EXPECT_EQ(decodedPictures(rig.dir(), path).first, pictures) << path;
        }
    }
}

// Two live HLS playlists in one folder, across kill -9 and the restart: each keeps its own segments
// (named after it, of its own size); the media sequence and the segment numbers go on after a
// discontinuity tag; no playlist ever ends; no segment outlives the list for long.
TEST(VelkTest, HlsPlaylistsShareAFolderAndGoOnAcrossARestart) {
    VelkRig rig;
    const std::string clip = rig.clip("clip.mp4", 1, "320x240");
    ASSERT_EQ(mkdir(rig.file("hls").c_str(), 0755), 0);
    const struct {
        const char* name;
        const char* size;
    } playlists[] = {{"tv1", "160,120"}, {"tv11", "320,240"}};
    auto hls = [&](const char* name, const char* id) {
        return R"({"url": ")" + rig.file(std::string("hls/") + name + ".m3u8") + R"(", "outputs": [")" + id +
               R"("], "audio": true, "options": {"hls_time": 1, "hls_list_size": 4}})";
    };
    rig.save("[" +
             instance("hls",
                      document(R"({"url": ")" + clip + R"(", "loop": true, "realtime": true})",
                               output("a", "h264", 160, 120, 200000) + ", " +
                                   output("b", "h264", 320, 240, 300000),
                               hls("tv1", "a") + ", " + hls("tv11", "b")),
                      R"("force_restart": true, "slate": false)") +
             "]");
    struct Seen {
        int64_t sequence = -1;
        int64_t lastSegment = -1;
        bool discontinuity = false;
        bool ended = false;
        bool wentBack = false;
    };
    std::map<std::string, Seen> seen;
    // Reads the playlist, checking what must hold at every moment.
    auto look = [&](const std::string& name) {
        Seen& state = seen[name];
        const std::string text = svtest::readFile(rig.file("hls/" + name + ".m3u8"));
        std::smatch match;
        if (!std::regex_search(text, match, std::regex("#EXT-X-MEDIA-SEQUENCE:([0-9]+)"))) {
            return state;
        }
        const int64_t sequence = std::stoll(match[1]);
        state.wentBack = state.wentBack || sequence < state.sequence;
        state.sequence = sequence;
        state.ended = state.ended || text.find("#EXT-X-ENDLIST") != std::string::npos;
        state.discontinuity = state.discontinuity || text.find("#EXT-X-DISCONTINUITY") != std::string::npos;
        const std::regex segment("\n" + name + "-([0-9]+)\\.ts");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), segment); it != std::sregex_iterator();
             ++it) {
            state.lastSegment = std::max<int64_t>(state.lastSegment, std::stoll((*it)[1]));
        }
        return state;
    };
    for (const auto& playlist : playlists) {
        ASSERT_TRUE(waitUntil([&] { return look(playlist.name).sequence >= 2; })) << rig.log();
    }
    const std::map<std::string, Seen> before = seen;
    const pid_t first = rig.pid("hls");
    kill(first, SIGKILL);
    for (const auto& playlist : playlists) {
        const Seen& was = before.at(playlist.name);
        ASSERT_TRUE(waitUntil([&] {
            const Seen now = look(playlist.name);
            return now.discontinuity && now.sequence >= was.sequence + 3;
        })) << playlist.name
            << svtest::readFile(rig.file(std::string("hls/") + playlist.name + ".m3u8")) << rig.log();
        EXPECT_GT(seen[playlist.name].lastSegment, was.lastSegment + 2) << playlist.name;
    }
    EXPECT_NE(rig.pid("hls"), first);
    kill(rig.pid("hls"), SIGUSR1);
    ASSERT_TRUE(exitedWith(rig, "hls", 0)) << rig.status("hls") << rig.log();

    const std::vector<std::string> files =
        testkit::split(testkit::runProgram(rig.dir(), {"/bin/ls", rig.file("hls")}).out, '\n');
    for (const auto& playlist : playlists) {
        const Seen state = look(playlist.name);
        EXPECT_FALSE(state.ended) << playlist.name;
        EXPECT_FALSE(state.wentBack) << playlist.name;
        const std::string text = svtest::readFile(rig.file(std::string("hls/") + playlist.name + ".m3u8"));
        std::vector<std::string> listed;
        const std::regex segment(std::string("\n(") + playlist.name + "-[0-9]+\\.ts)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), segment); it != std::sregex_iterator();
             ++it) {
            listed.push_back((*it)[1]);
        }
        ASSERT_FALSE(listed.empty()) << text;
        for (const std::string& name : listed) {
            EXPECT_EQ(streamsOf(rig.file("hls/" + name)).at(0), std::string("h264,") + playlist.size) << name;
        }
        // On disk: what the list names, and at most the one segment that just left it.
        const size_t onDisk = std::count_if(files.begin(), files.end(), [&](const std::string& file) {
            return std::regex_match(file, std::regex(std::string(playlist.name) + "-[0-9]+\\.ts"));
        });
        EXPECT_GE(onDisk, listed.size()) << playlist.name;
        EXPECT_LE(onDisk, listed.size() + 1)
            << playlist.name << testkit::runProgram(rig.dir(), {"/bin/ls", rig.file("hls")}).out;
    }
}
