// Runs engine_host as a child process on clips made with the ffmpeg CLI, against the echo plug-in,
// and compares its output files, its CSV and its log lines byte for byte. The expected packets come
// from ffprobe (time stamps, key flags) and from ffmpeg's own Annex B conversion (bytes, sizes).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "LogText.h"
#include "TempDir.h"

namespace {

using testkit::readFile;
using testkit::RunResult;
using testkit::split;

// Every child process in these tests goes through this wrapper, which hands the working directory
// and the whole argument vector, program path first, to testkit::runProgram; the tests then check
// the status, out and err of the RunResult it returns.
RunResult run(const std::string& dir, const std::vector<std::string>& arguments) {
    return testkit::runProgram(dir, arguments);
}

// Log lines without their local time, and the harness's own source lines without line numbers.
std::string normalizeLog(const std::string& text) {
    // Matches a bracketed source tag of main.cpp or EngineHostSink.cpp that carries a line number,
    // so "[main.cpp:88]" becomes "[main.cpp]" and the expected text survives edits to those files;
    // plug-in tags such as "[echo:1]" have no ".cpp:" and are left alone.
    static const std::regex kHarnessLine("\\[(main|EngineHostSink)\\.cpp:\\d+\\]");
    // Local times are stripped first and the tags second; the regex is static, so it is built once
    // and shared by every call.
    return std::regex_replace(testkit::withoutLogTimes(text), kHarnessLine, "[$1.cpp]");
}

// One test clip: the suite encodes it once from ffmpeg's test source, and the expected Annex B
// bytes and CSV are later derived from that same file with ffmpeg and ffprobe.
class Clip {
public:
    // File name inside the suite's clip folder; its extension chooses ffmpeg's container unless
    // the arguments force one with -f.
    const char* name;
    const char* ffmpegArguments;  // encoder and container options for the clip
    const char* rawFormat;        // ffmpeg muxer of the Annex B elementary stream
    // Bit stream filter given to -bsf:v when the clip's video is stream-copied, so the expected
    // bytes and packet sizes are those of the Annex B form.
    const char* annexBFilter;
};

// Each clip has a key picture at most every six pictures and up to two B pictures, so pts and dts
// differ on some packets; the three containers give MP4, MPEG-TS and Matroska time bases.
const Clip kClips[] = {
    {"h264.mp4", "-c:v libx264 -g 6 -bf 2 -pix_fmt yuv420p", "h264", "h264_mp4toannexb"},
    {"h264.ts", "-c:v libx264 -g 6 -bf 2 -pix_fmt yuv420p -f mpegts", "h264", "h264_mp4toannexb"},
    {"hevc.mkv", "-c:v libx265 -x265-params log-level=error:keyint=6:bframes=2 -pix_fmt yuv420p", "hevc",
     "hevc_mp4toannexb"},
};

class EngineHostTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test and encodes twelve 160x96 pictures at 25 fps from
    // lavfi's testsrc into each clip; a non-zero ffmpeg exit fails the assertion, which returns
    // from this function and leaves the remaining clips unmade.
    static void SetUpTestSuite() {
        _clipsDir = std::make_unique<testkit::TempDir>("qarn_engine_host_test_");
        _clips = _clipsDir->path();
        for (const Clip& clip : kClips) {
            const std::string command =
                std::string(FFMPEG_PATH) +
                " -nostdin -v error -f lavfi -i testsrc=size=160x96:rate=25 -frames:v 12 " +
                clip.ffmpegArguments + " -y " + _clips + "/" + clip.name;
            ASSERT_EQ(0, std::system(command.c_str())) << command;
        }
    }
    // Destroys the clip folder's TempDir after the suite's last test; the static pointer keeps it
    // alive across all the per-test fixture objects in between.
    static void TearDownTestSuite() { _clipsDir.reset(); }

    std::string clipPath(const Clip& clip) const { return _clips + "/" + clip.name; }

    // Each host run gets the echo plug-in and writes its files into this test's own folder; the
    // caller's arguments are appended after these, so tests add only the input, the outputs and
    // their options.
    RunResult runHost(const std::vector<std::string>& extra) {
        std::vector<std::string> arguments = {ENGINE_HOST_PATH, "--plugin", ECHO_PLUGIN_PATH, "--out-dir",
                                              _dir};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return run(_dir, arguments);
    }

    // The CSV the harness must write for a clip: ffprobe's time stamps in 1/90000 and key flags,
    // with the sizes of ffmpeg's own Annex B packets.
    std::string expectedCsv(const Clip& clip, size_t packets) {
        // With compact=p=0:nk=1, ffprobe prints bare values joined by '|': one stream line holding
        // the time base, such as 1/12800, and one line per packet holding pts|dts|flags.
        const RunResult probe =
            run(_dir, {FFPROBE_PATH, "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=time_base:packet=pts,dts,flags", "-of", "compact=p=0:nk=1", clipPath(clip)});
        // framecrc writes '#' header lines and then one line per packet, whose fifth
        // comma-separated field is the packet size padded with spaces; the bit stream filter makes
        // these the sizes of the Annex B packets, not of the container's.
        const RunResult sizes = run(_dir, {FFMPEG_PATH, "-nostdin", "-v", "error", "-i", clipPath(clip), "-c",
                                           "copy", "-bsf:v", clip.annexBFilter, "-f", "framecrc", "-"});
        EXPECT_EQ(0, probe.status);
        EXPECT_EQ(0, sizes.status);
        std::vector<std::string> timestamps;
        long long tbNum = 0;
        long long tbDen = 0;
        for (const std::string& line : split(probe.out, '\n')) {
            const std::vector<std::string> fields = split(line, '|');
            // The time base is the only line with a single field and a slash, while packet lines
            // have at least three fields. If sscanf cannot parse the line, tbDen stays 0, and the
            // EXPECT_GT below reports it.
            if (fields.size() == 1 && line.find('/') != std::string::npos) {
                std::sscanf(line.c_str(), "%lld/%lld", &tbNum, &tbDen);
            } else if (fields.size() >= 3) {
                timestamps.push_back(line);
            }
        }
        std::vector<std::string> packetSizes;
        for (const std::string& line : split(sizes.out, '\n')) {
            if (!line.empty() && line[0] != '#') {
                // at(4) throws if a data line has fewer than five fields; the padding spaces in
                // front of the size are cut off.
                std::string size = split(line, ',').at(4);
                packetSizes.push_back(size.substr(size.find_first_not_of(' ')));
            }
        }
        // Both counts are checked against the caller's figure, so a lost or extra packet fails
        // here rather than showing up only as a CSV difference.
        EXPECT_EQ(packets, timestamps.size());
        EXPECT_EQ(packets, packetSizes.size());
        EXPECT_GT(tbDen, 0);
        std::string csv = "pts,dts,key,size\n";
        // The loop stops at the shorter list, so counts already reported as mismatched above never
        // index past either vector.
        for (size_t i = 0; i < timestamps.size() && i < packetSizes.size(); ++i) {
            const std::vector<std::string> fields = split(timestamps[i], '|');
            // Converts a time stamp from the clip's time base to 1/90000. With an MP4 time base of
            // 1/12800, pts 512 becomes 512 * 1 * 90000 / 12800 = 3600, one picture at 25 fps.
            // ffprobe's N/A becomes the harness's nopts.
            auto to90k = [&](const std::string& value) -> std::string {
                if (value == "N/A") {
                    return "nopts";
                }
                const long long scaled = std::stoll(value) * tbNum * 90000;
                // A remainder would mean the harness had to round while this integer division
                // truncates, so such a clip could not be compared exactly.
                EXPECT_EQ(0, scaled % tbDen) << "clip time stamps must be exact in 1/90000";
                return std::to_string(scaled / tbDen);
            };
            // The key column is 1 when ffprobe's flags string starts with K and 0 otherwise; the
            // size comes from the framecrc line with the same index.
            csv += to90k(fields[0]) + "," + to90k(fields[1]) + "," + (fields[2][0] == 'K' ? "1" : "0") + "," +
                   packetSizes[i] + "\n";
        }
        return csv;
    }

    // Writes the clip's video as a raw elementary stream through the same bit stream filter and
    // returns its bytes, which is what each output file of an echo run must hold; expected.raw is
    // rewritten on every call.
    std::string annexB(const Clip& clip) {
        const std::string path = _dir + "/expected.raw";
        const RunResult result =
            run(_dir, {FFMPEG_PATH, "-nostdin", "-v", "error", "-i", clipPath(clip), "-c", "copy", "-bsf:v",
                       clip.annexBFilter, "-f", clip.rawFormat, "-y", path});
        EXPECT_EQ(0, result.status) << result.err;
        return readFile(path);
    }

    // Shared by all tests of the suite: set in SetUpTestSuite and released in TearDownTestSuite.
    static std::unique_ptr<testkit::TempDir> _clipsDir;
    static std::string _clips;
    // gtest builds a new fixture for each test, so every test gets a fresh run folder; _run is
    // declared before _dir, so it is initialised first and _dir can take its path.
    const testkit::TempDir _run{"qarn_engine_host_run_"};
    const std::string _dir = _run.path();
};

std::unique_ptr<testkit::TempDir> EngineHostTest::_clipsDir;
std::string EngineHostTest::_clips;

// With the echo plug-in, every output must hold the clip's Annex B stream whatever codec it names.
// The file extension follows the codec, so output a without --codec writes a.h264 and b with
// --codec hevc writes b.hevc.
TEST_F(EngineHostTest, EveryPacketReachesEveryOutputFileAndCsv) {
    for (const Clip& clip : kClips) {
        SCOPED_TRACE(clip.name);
        const RunResult result =
            runHost({"--input", clipPath(clip), "--output", "a", "--output", "b", "--codec", "hevc"});
        ASSERT_EQ(0, result.status) << result.err;
        const std::string expectedBytes = annexB(clip);
        ASSERT_FALSE(expectedBytes.empty());
        // Checks that the filter produced start-code form: the stream must open with the four-byte
        // start code 00 00 00 01.
        EXPECT_EQ(std::string("\0\0\0\1", 4), expectedBytes.substr(0, 4));
        // Compared with == inside EXPECT_TRUE so that a mismatch does not print two whole binary
        // strings.
        EXPECT_TRUE(readFile(_dir + "/a.h264") == expectedBytes);
        EXPECT_TRUE(readFile(_dir + "/b.hevc") == expectedBytes);
        // Twelve is the number of pictures SetUpTestSuite encodes into every clip.
        const std::string csv = expectedCsv(clip, 12);
        EXPECT_EQ(csv, readFile(_dir + "/a.csv"));
        EXPECT_EQ(csv, readFile(_dir + "/b.csv"));
        // A run that succeeds must write nothing to stderr.
        EXPECT_EQ("", result.err);
    }
}

// The echo plug-in logs the configuration it receives, so this test checks how each option reaches
// the engine. The input line takes 160x96, 25 fps and the MP4 time base 1/12800 from the clip.
// Each output line repeats only that output's options. The raw output is given
// --no-default-options, so its unset fields log as 0 or -1 and its options hold only its one
// --opt.
TEST_F(EngineHostTest, CommandLineBecomesTheEngineConfiguration) {
    const RunResult result = runHost({"--input",
                                      clipPath(kClips[0]),
                                      "--processor-id",
                                      "hp",
                                      "--pci-bus-id",
                                      "0000:65:00.0",
                                      "--deinterlace",
                                      "bob",
                                      "--max-packets",
                                      "3",
                                      "--output",
                                      "hd",
                                      "--codec",
                                      "hevc",
                                      "--size",
                                      "1280x720",
                                      "--fps",
                                      "50",
                                      "--bitrate",
                                      "4000000",
                                      "--avg-bitrate",
                                      "3000000",
                                      "--max-bitrate",
                                      "5000000",
                                      "--gop",
                                      "50",
                                      "--bframes",
                                      "2",
                                      "--progressive",
                                      "0",
                                      "--sar",
                                      "1:1",
                                      "--dar",
                                      "16:9",
                                      "--suppress-param-sets",
                                      "--opt",
                                      "preset=p4",
                                      "--opt",
                                      "profile=main",
                                      "--int-opt",
                                      "rc_lookahead=8",
                                      "--output",
                                      "raw",
                                      "--codec",
                                      "av1",
                                      "--no-default-options",
                                      "--opt",
                                      "x=y=z"});
    ASSERT_EQ(0, result.status) << result.err;
    // Both the plug-in's lines and the host's summary lines are compared in full and in order once
    // times and line numbers are removed; --max-packets 3 is why every count is three.
    EXPECT_EQ(
        "[NVCSDK_12.1, INF] [echo:1] Processor hp: bus=\"0000:65:00.0\" deinterlace=\"bob\" inputs=1 "
        "current=0 "
        "codec=3 size=160x96 progressive=1 fps=25/1 tb=1/12800\n"
        "[NVCSDK_12.1, INF] [echo:2] Processor hp: output \"hd\" codec=4 size=1280x720 fps=50/1 "
        "rates=4000000/3000000/5000000 gop=50 bframes=2 progressive=0 suppress=1 sar=1:1 dar=16:9 "
        "options={preset=p4,profile=main} intOptions={rc_lookahead=8}\n"
        "[NVCSDK_12.1, INF] [echo:2] Processor hp: output \"raw\" codec=10 size=0x0 fps=0/0 rates=0/-1/-1 "
        "gop=-1 "
        "bframes=-1 progressive=-1 suppress=0 sar=0:0 dar=0:0 options={x=y=z} intOptions={}\n"
        "[INF] [main.cpp] engine_host: pushed 3 packets\n"
        "[INF] [main.cpp] engine_host: output \"hd\": 3 packets\n"
        "[INF] [main.cpp] engine_host: output \"raw\": 3 packets\n",
        normalizeLog(result.out));
    // The CSV holds a header plus one line per delivered packet: four entries for three packets.
    EXPECT_EQ(4u, split(readFile(_dir + "/raw.csv"), '\n').size());
}

// The output here is given only a preset and spatial_aq, yet the logged output still lists every
// other string option with an empty value and every other integer option at 0. The host's defaults
// fill each key, so a lookup of any of them finds an entry.
TEST_F(EngineHostTest, DefaultOptionsFillEveryKeyTheEngineLooksUp) {
    const RunResult result =
        runHost({"--input", clipPath(kClips[0]), "--processor-id", "", "--max-packets", "0", "--output", "o",
                 "--opt", "preset=p7", "--int-opt", "spatial_aq=1"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_NE(
        std::string::npos,
        result.out.find("[echo:2] Processor : output \"o\" codec=3 size=0x0 fps=0/0 rates=0/-1/-1 gop=-1 "
                        "bframes=-1 progressive=-1 suppress=0 sar=0:0 dar=0:0 options={b_ref_mode=,filter=,"
                        "multi_pass=,pixel_format=,preset=p7,profile=,rate_control=,tuning_info=} "
                        "intOptions={intra_refresh=0,rc_lookahead=0,spatial_aq=1,temporal_aq=0}\n"))
        << result.out;
    // --max-packets 0 pushes nothing, yet the output's files are still created: the CSV holds only
    // its header and the stream file is empty.
    EXPECT_EQ("pts,dts,key,size\n", readFile(_dir + "/o.csv"));
    EXPECT_EQ("", readFile(_dir + "/o.h264"));
}

TEST_F(EngineHostTest, EngineFailuresEndTheHarnessWithTheirStatus) {
    // Each row holds a label for failure messages, arguments added after the common ones, the
    // expected exit status, the whole normalised stderr, and the CSV's line count.
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        int status;
        const char* err;
        size_t csvLines;  // header included
    } cases[] = {
        {"not video",
         {"--media-type", "1"},
         3,
         "[ERR] [echo:4] Processor 'hp': Current input is not type of video\n"
         "[ERR] [main.cpp] engine_host: creating the engine failed: Failed to create nvidia engine\n",
         1},
        {"fatal at creation",
         {"--pci-bus-id", "fatal"},
         19,
         "[NVCSDK_12.1, FTL] [echo:3] Processor hp: NVENC exit message : Echo refused, code "
         "NV_ENC_ERR_GENERIC, "
         "Unknown internal error has occurred\n",
         1},
        {"fatal at the fifth packet",
         {"--pci-bus-id", "fatal@5"},
         19,
         "[NVCSDK_12.1, FTL] [echo:3] Processor hp: NVENC exit message : Echo refused packet 5, code "
         "NV_ENC_ERR_GENERIC, Unknown internal error has occurred\n",
         5},
        {"throw at the second packet",
         {"--pci-bus-id", "throw@2"},
         3,
         "[ERR] [main.cpp] engine_host: pushing packet 1 failed: Echo refused packet 2\n",
         2},
    };
    // The "fatal" rows end with status 19 and only the plug-in's FTL line, while the other rows
    // add the host's own error line. With "fatal@5", four packets arrive before the fifth is
    // refused, so the CSV has five lines counting the header. With "throw@2", the host names the
    // failing packet 1 where the plug-in says 2, and one packet reached the CSV.
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"--input", clipPath(kClips[0]), "--processor-id",
                                              "hp",      "--output",          "o"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const RunResult result = runHost(arguments);
        EXPECT_EQ(c.status, result.status) << c.what;
        // The whole stderr is compared, so any extra line fails the row.
        EXPECT_EQ(c.err, normalizeLog(result.err)) << c.what;
        // What was delivered before the end is on disk.
        EXPECT_EQ(c.csvLines, split(readFile(_dir + "/o.csv"), '\n').size()) << c.what;
    }
}

// Setup failures (input, plug-in, output folder) must end with status 2, and usage errors with
// status 1 followed by the usage text. Only the start of stderr is compared, because the system's
// error message or the usage text follows it.
TEST_F(EngineHostTest, SetupErrorsAndUsageErrors) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* errStart;
    } cases[] = {
        {{"--input", "/nonexistent/clip.mp4"},
         2,
         "[ERR] [main.cpp] engine_host: cannot open /nonexistent/clip.mp4: "},
        {{"--input", "@CLIP", "--plugin", "/nonexistent/plugin.so"},
         2,
         "[ERR] [main.cpp] engine_host: cannot load /nonexistent/plugin.so: "},
        {{"--input", "@CLIP", "--output", "a", "--out-dir", "/nonexistent"},
         2,
         "[ERR] [main.cpp] engine_host: cannot create the files of output a in /nonexistent: "},
        {{"--input", "@CLIP", "--codec", "h264"}, 1, "engine_host: --codec must follow --output\nusage: "},
        {{"--input", "@CLIP", "--output", "a", "--size", "12"},
         1,
         "engine_host: invalid value for --size: \"12\"\nusage: "},
        {{"--input", "@CLIP", "--output", "a", "--fps", "x/1"},
         1,
         "engine_host: invalid value for --fps: \"x/1\"\nusage: "},
        {{"--input", "@CLIP", "--output", "../a"},
         1,
         "engine_host: invalid value for --output: \"../a\"\nusage: "},
        {{"--input", "@CLIP", "--output", "a", "--int-opt", "gop=ten"},
         1,
         "engine_host: invalid value for --int-opt: \"gop=ten\"\nusage: "},
        {{"--input", "@CLIP", "--bogus"},
         1,
         "engine_host: unknown option or missing value: --bogus\nusage: "},
        {{"--input", "@CLIP", "extra"}, 1, "engine_host: unexpected argument: extra\nusage: "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments) {
            // "@CLIP" stands in the static table for the clip path, which exists only once the
            // suite has been set up.
            arguments.push_back(argument == "@CLIP" ? clipPath(kClips[0]) : argument);
        }
        const RunResult result = runHost(arguments);
        EXPECT_EQ(c.status, result.status) << c.errStart;
        EXPECT_EQ(c.errStart, normalizeLog(result.err).substr(0, std::string(c.errStart).size()))
            << c.errStart;
    }
    // Called without runHost, so no --plugin is given; this must be reported as a usage error.
    const RunResult missing = run(_dir, {ENGINE_HOST_PATH, "--input", clipPath(kClips[0])});
    EXPECT_EQ(1, missing.status);
    // find returning 0 means stderr begins with this text.
    EXPECT_EQ(0u, missing.err.find("engine_host: --plugin and --input are required\nusage: "));
}

// A raw elementary stream has no time stamps: the harness numbers the packets one frame apart, in the
// order they come, unless told to keep them missing.
TEST_F(EngineHostTest, RawElementaryStreamGetsTimeStampsFromTheHarness) {
    // A raw H.264 stream copied out of the MP4 clip, which carries no container time stamps.
    const std::string raw = _dir + "/clip.h264";
    ASSERT_EQ(0, run(_dir, {FFMPEG_PATH, "-nostdin", "-v", "error", "-i", clipPath(kClips[0]), "-c", "copy",
                            "-f", "h264", "-y", raw})
                     .status);
    const std::string rawBytes = readFile(raw);

    RunResult result = runHost({"--input", raw, "--max-packets", "4", "--output", "a"});
    ASSERT_EQ(0, result.status) << result.err;
    const std::vector<std::string> lines = split(readFile(_dir + "/a.csv"), '\n');
    ASSERT_EQ(5u, lines.size());
    for (size_t i = 0; i < 4; ++i) {
        // Packet i must read pts 3600 * i (90000 / 25, one picture at 25 fps), dts nopts, and key
        // only on the first packet; packet 2 gives "7200,nopts,0,". The size after the last comma
        // is cut off and not checked.
        EXPECT_EQ(std::to_string(3600 * i) + ",nopts," + (i == 0 ? "1" : "0") + ",",
                  lines[i + 1].substr(0, lines[i + 1].rfind(',') + 1));
    }
    const std::string written = readFile(_dir + "/a.h264");
    // Only four packets were pushed, so the written bytes must equal that many leading bytes of
    // the raw file.
    EXPECT_TRUE(written == rawBytes.substr(0, written.size()));

    // With --keep-missing-pts both time stamps stay nopts; a.csv is written anew, as the count of
    // three lines shows.
    result = runHost({"--input", raw, "--max-packets", "2", "--keep-missing-pts", "--output", "a"});
    ASSERT_EQ(0, result.status) << result.err;
    const std::vector<std::string> kept = split(readFile(_dir + "/a.csv"), '\n');
    ASSERT_EQ(3u, kept.size());
    EXPECT_EQ(0u, kept[1].find("nopts,nopts,1,"));
    EXPECT_EQ(0u, kept[2].find("nopts,nopts,0,"));
}

#ifdef SOFT_PLUGIN_BUILD_DIR
// The README's example, as written there, runs on the soft build of the plug-in and makes both outputs.
TEST_F(EngineHostTest, ReadmeExampleRunsToTheEnd) {
    // The commands are the README's four-space-indented lines between the Running and Options
    // headings, with the indent removed; ASSERT_LT fails unless Running is found before Options.
    const std::string readme = readFile(README_PATH);
    const size_t from = readme.find("## Running");
    const size_t to = readme.find("## Options");
    ASSERT_LT(from, to);
    std::string script;
    for (const std::string& line : split(readme.substr(from, to - from), '\n')) {
        if (line.compare(0, 4, "    ") == 0) {
            script += line.substr(4) + "\n";
        }
    }
    ASSERT_NE(script.find("engine_host"), std::string::npos) << script;
    // The tree's "build/" is this build's folder; the tools are the ones the tests use.
    script = std::regex_replace(script, std::regex("(^|[ =])build/"), "$1" SOFT_PLUGIN_BUILD_DIR "/");
    // std::regex's ^ matches only at the very start of the script, so the newline alternative
    // catches commands on later lines; ffmpeg also gets -nostdin so it does not read the shell's
    // input.
    script = std::regex_replace(script, std::regex("(^|\n)ffmpeg "), "$1" FFMPEG_PATH " -nostdin ");
    script = std::regex_replace(script, std::regex("(^|\n)ffprobe "), "$1" FFPROBE_PATH " ");
    // sh -e stops at the first failing command, and the folder passed after the script becomes $0,
    // so the script runs in this test's folder.
    const RunResult result = run(_dir, {"/bin/sh", "-ec", "cd \"$0\"\n" + script, _dir});
    EXPECT_EQ(0, result.status) << script << result.err;
    // ffprobe's lines among the harness's log lines.
    std::string probed;
    for (const std::string& line : split(result.out, '\n')) {
        // Keeps the lines ffprobe prints with its "stream|" prefix; the expected text requires one
        // H.264 output at 1280x720 and one HEVC output at 720x576.
        if (line.compare(0, 7, "stream|") == 0) {
            probed += line.substr(7) + "\n";
        }
    }
    EXPECT_EQ("codec_name=h264|width=1280|height=720\ncodec_name=hevc|width=720|height=576\n", probed);
}
#endif

}  // namespace
