// The SDK 8.2 build end to end, as one table of cases through the engine host: scaling by filter,
// deeper pictures narrowed to NV12, fields split only for an output above 30 fps, the drain, the dts of
// the first packets, parameter sets in front of intra pictures, missing options, and the fatal paths.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>

#include "EnginePluginSupport.h"

namespace engine_plugin_test {
namespace {

// With -g 25 at the 25 fps these tests encode, the GOP lasts one second and holds two B pictures;
// the clip is MPEG-TS, whose 1/90000 time base needs no scaling.
const char kTsH264[] = "-c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -f mpegts";
// Interlaced H.264, top field first, with no B pictures.
const char kTsInterlaced[] =
    "-c:v libx264 -flags +ilme+ildct -x264-params tff=1 -bf 0 -pix_fmt yuv420p -f mpegts";
// 10-bit 4:2:0 HEVC (yuv420p10le).
const char kTsHevc10[] = "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le -f mpegts";
// The same interlaced encode in Matroska, whose 1/1000 time base makes its case scale pts by 90
// (90000 / 1000).
const char kMkvInterlaced[] =
    "-c:v libx264 -flags +ilme+ildct -x264-params tff=1 -bf 0 -pix_fmt yuv420p -f matroska";
// Prefix of the plug-in's fatal log lines in the expected error text.
const std::string kFtl = "[NVCSDK_8.2, FTL] ";

// What one output must hold: codec and size by ffprobe, and its time stamps.
class ExpectedOutput {
public:
    // The --output name; the output's CSV is this name plus .csv.
    std::string name;
    // The encoded file, probed for its codec and size and read for its NAL units.
    std::string file;
    std::string codec;
    int width;
    int height;
    int halfFrameSteps;  // 0: the input's time stamps; 1: each followed by one half a frame (1800) later
};

// One row of the table. The last three fields have defaults, so most rows end at errorLines.
class Case82 {
public:
    const char* name;
    std::string clipEncoder;
    std::vector<std::string> arguments;  // after --input
    // Variables added to the engine's environment, such as QARN_SOFT_FAIL; the test always adds
    // the counters file on top of these.
    std::map<std::string, std::string> environment;
    // Expected exit status; runs ending with 0 or 3 also get the buffer-balance check.
    int status;
    // Empty for the failing rows, which leave no file to probe.
    std::vector<ExpectedOutput> outputs;
    std::string logMarker;  // a text the ordinary log holds
    std::string
        errorLines;  // the error log's lines of the plug-in ("[NVCSDK_8.2, ") and of the host's errors
    const char* clipFile = "input.ts";
    int64_t clipTicks = 1;  // 1/90000 units per tick of the clip's time base
    // When set, a file that is no library is placed first on LD_LIBRARY_PATH under the NVENC
    // library's name.
    bool withoutNvencLibrary = false;
};

// gtest finds this overload by argument-dependent lookup, so it prints a failing case by its name
// instead of as raw bytes.
void PrintTo(const Case82& c, std::ostream* os) {
    *os << c.name;
}

// The NAL unit types of an Annex B packet (H.264 or HEVC header layout).
std::vector<int> nalTypes(const std::string& bytes, bool hevc) {
    // Scans for the three-byte start code 00 00 01, which also ends every four-byte one, and reads
    // the header byte after it. H.264 keeps the type in the low five bits (0x67 gives 7), HEVC in
    // bits 1 to 6 (0x40 gives 32). The bound i + 3 < size keeps that byte inside the string, and
    // after the skip of 3 the scan resumes past it.
    std::vector<int> types;
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            const int header = static_cast<uint8_t>(bytes[i + 3]);
            types.push_back(hevc ? (header >> 1) & 0x3f : header & 0x1f);
            i += 3;
        }
    }
    return types;
}

// Rows that succeed list their outputs and a text from the ordinary log; rows that fail list no
// outputs and give the exact error lines instead. The Missing rows pass --no-default-options and
// leave out either preset or filter, so a push ends with map::at and status 3.
const Case82 kCases[] = {
    {"ProgressiveToTwoScaledOutputs",
     kTsH264,
     {"--output", "smooth",         "--size",  "160x120",   "--fps",
      "25",       "--bitrate",      "300000",  "--opt",     "filter=smooth_downscaling",
      "--output", "nearest",        "--codec", "hevc",      "--size",
      "240x180",  "--fps",          "25",      "--bitrate", "300000",
      "--opt",    "filter=bilinear"},
     {},
     0,
     {{"smooth", "smooth.h264", "h264", 160, 120, 0}, {"nearest", "nearest.hevc", "hevc", 240, 180, 0}},
     "Deinterlace[Weave]",
     ""},
    {"TenBitHevcNarrowedToNv12",
     kTsHevc10,
     {"--output", "same", "--fps", "25", "--bitrate", "500000", "--output", "small", "--size", "160x120",
      "--fps", "25", "--bitrate", "300000"},
     {},
     0,
     {{"same", "same.h264", "h264", 320, 240, 0}, {"small", "small.h264", "h264", 160, 120, 0}},
     "Bit depth[10]",
     ""},
    {"InterlacedSplitForAnOutputAbove30Fps",
     kTsInterlaced,
     {"--output", "double", "--fps", "50", "--progressive", "1", "--bitrate", "500000", "--output", "single",
      "--fps", "25", "--progressive", "1", "--bitrate", "500000"},
     {},
     0,
     {{"double", "double.h264", "h264", 320, 240, 1}, {"single", "single.h264", "h264", 320, 240, 0}},
     "Deinterlace[Bob]",
     ""},
    {"InterlacedKeptWholeAt30FpsAndBelow",
     kTsInterlaced,
     {"--output", "frames", "--fps", "25", "--progressive", "1", "--bitrate", "500000"},
     {},
     0,
     {{"frames", "frames.h264", "h264", 320, 240, 0}},
     "Deinterlace[Weave]",
     ""},
    {"InterlacedSplitWithTheHostsDefaultProgressive",
     kTsInterlaced,
     {"--output", "double", "--fps", "50", "--bitrate", "500000", "--output", "single", "--fps", "25",
      "--bitrate", "500000"},
     {},
     0,
     {{"double", "double.h264", "h264", 320, 240, 1}, {"single", "single.h264", "h264", 320, 240, 0}},
     "Deinterlace[Bob]",
     ""},
    {"InterlacedInMillisecondsSplitForAnOutputAbove30Fps",
     kMkvInterlaced,
     {"--output", "double", "--fps", "50", "--progressive", "1", "--bitrate", "500000", "--output", "single",
      "--fps", "25", "--progressive", "1", "--bitrate", "500000"},
     {},
     0,
     {{"double", "double.h264", "h264", 320, 240, 1}, {"single", "single.h264", "h264", 320, 240, 0}},
     "Deinterlace[Bob]",
     "",
     "input.mkv",
     90},
    {"DecodeErrorIsLoggedAndThePictureDelivered",
     kTsH264,
     {"--output", "out", "--fps", "25", "--bitrate", "500000"},
     {{"QARN_SOFT_NVDEC_CONCEAL", "3"}},
     0,
     {{"out", "out.h264", "h264", 320, 240, 0}},
     "",
     "[NVCSDK_8.2, ERR] [VelkNvDecoder.cpp] Processor engine_host: Decode Error occurred for picture 3\n"},
    {"MissingPreset",
     kTsH264,
     {"--no-default-options", "--output", "out", "--fps", "25", "--opt", "filter="},
     {},
     3,
     {},
     "",
     "[ERR] [main.cpp] engine_host: pushing packet N failed: map::at\n"},
    {"MissingFilter",
     kTsH264,
     {"--no-default-options", "--output", "out", "--fps", "25", "--opt", "preset=hq"},
     {},
     3,
     {},
     "",
     "[ERR] [main.cpp] engine_host: pushing packet N failed: map::at\n"},
    {"MissingPresetForADeeperPicture",
     kTsHevc10,
     {"--no-default-options", "--output", "out", "--fps", "25", "--opt", "filter="},
     {},
     3,
     {},
     "",
     "[ERR] [main.cpp] engine_host: pushing packet N failed: map::at\n"},
    {"PictureBufferAllocationFails",
     kTsH264,
     {"--output", "out", "--fps", "25"},
     {{"QARN_SOFT_FAIL", "cuMemAllocPitch:1:2"}},
     17,
     {},
     "",
     kFtl + "[VelkNvDecoder.cpp] Processor engine_host: CUDA DRIVER API "
            "\"cuMemAllocPitch((CUdeviceptr*)&pFrame, "
            "&m_nDeviceFramePitch, m_nWidth * (m_nBitDepthMinus8 ? 2 : 1), m_nHeight * 3 / 2, 16)\" returned "
            "code CUDA_ERROR_OUT_OF_MEMORY, out of memory\n"},
    {"NarrowingBufferAllocationFails",
     kTsHevc10,
     {"--output", "out", "--fps", "25"},
     {{"QARN_SOFT_FAIL", "cudaMalloc:1:2"}},
     18,
     {},
     "",
     kFtl + "[QarnNvidiaEngine_8.2_CUDA.cpp] Processor engine_host: CUDA RUN-TIME API \"cudaMalloc((void**)"
            "&narrowed, height * pitch * 3 / 2)\" returned code cudaErrorMemoryAllocation, out of memory\n"},
    {"DriverReportsAnOlderInterface",
     kTsH264,
     {"--output", "out", "--fps", "25"},
     {{"QARN_SOFT_NVENC_MAX_VERSION", "128"}},
     19,
     {},
     "",
     kFtl +
         "[VelkNvEncoder.cpp] Processor engine_host: NVENC exit message : Current Driver Version does not "
         "support this NvEncodeAPI version, please upgrade driver, code NV_ENC_ERR_INVALID_VERSION, Invalid "
         "struct version was used by the client\n"},
    {"NvencLibraryMissing",
     kTsH264,
     {"--output", "out", "--fps", "25"},
     {},
     19,
     {},
     "",
     kFtl +
         "[QarnNvencEntryPoints.cpp] Processor engine_host: NVENC exit message : NVENC library file is not "
         "found. Please ensure NV driver is installed, code NV_ENC_ERR_NO_ENCODE_DEVICE, No encode capable "
         "devices were detected\n",
     "input.ts",
     1,
     true},
    {"EncoderSessionRefused",
     kTsH264,
     {"--output", "out", "--fps", "25"},
     {{"QARN_SOFT_FAIL", "nvEncOpenEncodeSessionEx:1:2"}},
     19,
     {},
     "",
     kFtl + "[VelkNvEncoder.cpp] Processor engine_host: NVENC API call \"m_nvenc.nvEncOpenEncodeSessionEx("
            "&encodeSessionExParams, &hEncoder)\" returned code NV_ENC_ERR_UNSUPPORTED_DEVICE, Device pass "
            "by the "
            "client is not supported\n"},
};

class EnginePlugin82Test : public ::testing::TestWithParam<Case82> {};

// Builds a 50-picture 320x240 clip at 25 fps with the case's encoder and runs the soft 8.2 build
// with the case's arguments and environment. It then checks the status, the error lines and the
// buffer balance. For each output it checks the codec, size, time stamps and key packets.
TEST_P(EnginePlugin82Test, TranscodesOrEndsAsTheBuildDefines) {
    const Case82& c = GetParam();
    TempDir dir;
    const std::string input = dir.path() + "/" + c.clipFile;
    makeClip(input, "testsrc=size=320x240:rate=25", "-frames:v 50 " + c.clipEncoder);
    std::vector<std::string> arguments = {"--input", input};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    std::map<std::string, std::string> environment = c.environment;
    const std::string countersFile = dir.path() + "/counters.txt";
    // Each run writes the soft build's counters here; they are read back only for status 0 or 3.
    environment["QARN_SOFT_COUNTERS_FILE"] = countersFile;
    if (c.withoutNvencLibrary) {
        // A file that is no library, found first under the library's name.
        const std::string folder = dir.path() + "/no-nvenc";
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        // The temporary ofstream creates the empty file and closes it at the end of the statement.
        std::ofstream(folder + "/libnvidia-encode.so.1");
        environment["LD_LIBRARY_PATH"] = folder;
    }
    const RunResult result = runEngine(dir.path(), arguments, environment, ENGINE_PLUGIN_8_2_SOFT_PATH);
    ASSERT_EQ(c.status, result.status) << result.err;
    if (c.status == 0 || c.status == 3) {
        // Whether the run ends or an output's options are missing, every buffer goes back.
        std::map<std::string, int64_t> counters = readCounters(countersFile);
        EXPECT_EQ(counters["cuda.mem.allocs"], counters["cuda.mem.frees"]);
        EXPECT_EQ(0, counters["cuda.mem.live_bytes"]);
    }
    // The table does not fix which packet a missing option fails on, so its index is replaced by
    // N.
    static const std::regex kPacket("packet \\d+ failed");
    const std::string errors = normalizeLog(result.err);
    // Plug-in lines are placed before the host's error lines whatever their order in stderr, so
    // each row lists them in that order.
    EXPECT_EQ(c.errorLines,
              std::regex_replace(linesWith(errors, "[NVCSDK_8.2, ") + linesWith(errors, "[ERR] [main.cpp]"),
                                 kPacket, "packet N failed"));
    if (!c.logMarker.empty()) {
        EXPECT_NE(std::string::npos, result.out.find(c.logMarker)) << result.out;
    }

    // Packets are in 1/90000 whatever the input's time base: every picture comes back once (both fields of a
    // split picture for a double-rate output), the first dts lies one picture step before the first
    // picture, dts rises strictly and never passes pts.
    const std::vector<int64_t> inputPts = probePts(input);
    for (const ExpectedOutput& expected : c.outputs) {
        SCOPED_TRACE(expected.name);
        const std::string file = dir.path() + "/" + expected.file;
        const ProbedStream stream = probe(file);
        EXPECT_EQ(expected.codec, stream.codec);
        EXPECT_EQ(expected.width, stream.width);
        EXPECT_EQ(expected.height, stream.height);
        std::vector<int64_t> wanted;
        for (int64_t inputTicks : inputPts) {
            // Input pts in 1/90000: a Matroska pts of 40 ms times clipTicks 90 gives 3600.
            const int64_t pts = inputTicks * c.clipTicks;
            wanted.push_back(pts);
            if (expected.halfFrameSteps == 1) {
                // A double-rate output gives two packets per picture, the second field 1800 ticks
                // later, half of a 25 fps step of 3600.
                wanted.push_back(pts + 1800);
            }
        }
        // The decoded picture count must match, which means two per input picture for a split
        // output.
        EXPECT_EQ(static_cast<int>(wanted.size()), stream.frames);
        const std::vector<CsvPacket> packets = readCsv(dir.path() + "/" + expected.name + ".csv");
        ASSERT_EQ(wanted.size(), packets.size());
        std::vector<int64_t> pts;
        for (size_t i = 0; i < packets.size(); ++i) {
            pts.push_back(packets[i].pts);
            // In file order, dts must never exceed pts and must rise strictly.
            EXPECT_LE(packets[i].dts, packets[i].pts) << "packet " << i;
            if (i > 0) {
                EXPECT_GT(packets[i].dts, packets[i - 1].dts) << "packet " << i;
            }
        }
        // Packets come in decode order, which B pictures reorder, so the pts are compared as
        // sorted lists.
        std::sort(pts.begin(), pts.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(wanted, pts);
        // The first dts lies one step before the first pts: with wanted[0] = P and wanted[1] = P +
        // 3600 it is P - 3600, and for a double-rate output it is P - 1800.
        EXPECT_EQ(2 * wanted[0] - wanted[1], packets[0].dts);

        // Every key (IDR) packet starts with the parameter sets.
        const bool hevc = expected.codec == "hevc";
        const std::string bytes = readFile(file);
        // The file holds the packets back to back in CSV order, so each packet starts at the sum
        // of the sizes before it.
        size_t offset = 0;
        int keys = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            const std::vector<int> types = nalTypes(bytes.substr(offset, packets[i].size), hevc);
            offset += packets[i].size;
            if (packets[i].key) {
                ++keys;
                ASSERT_FALSE(types.empty());
                // A key packet must open with the VPS (type 32) for HEVC or the SPS (type 7) for
                // H.264.
                EXPECT_EQ(hevc ? 32 : 7, types.front()) << "packet " << i;
            }
        }
        EXPECT_GE(keys, 2);  // a GOP of one second
    }
}

// Each instance is named after its case's name field, so the names must be distinct and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sdk82, EnginePlugin82Test, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case82>& info) { return info.param.name; });

// Luma samples of every picture of a file, decoded by ffmpeg.
std::string lumaOf(const std::string& dir, const std::string& file) {
    // Decoding to the gray pixel format keeps only the luma plane, one byte per sample, with all
    // pictures one after another.
    const std::string raw = dir + "/" + file + ".gray";
    const RunResult result = run(dir, {FFMPEG_PATH, "-nostdin", "-v", "error", "-i", dir + "/" + file, "-f",
                                       "rawvideo", "-pix_fmt", "gray", "-y", raw});
    EXPECT_EQ(0, result.status) << result.err;
    return readFile(raw);
}

// A one-pixel checkerboard halved: nearest-sample scaling lands on one colour of it, the smoothing
// down-scaler averages both. Every filter text selects its scaler, as the filtering-type table reads it.
TEST(EnginePlugin82ScalerTest, EachFilterValueSelectsItsScaler) {
    // Five lossless 320x128 pictures whose luma is 235 where X + Y is odd and 16 elsewhere. The
    // commas inside geq's expressions are escaped so the filter graph does not split there, and
    // -qp 0 keeps the pattern exact.
    TempDir dir;
    const std::string input = dir.path() + "/board.ts";
    makeClip(
        input,
        "\"color=size=320x128:rate=25,geq=lum=if(mod(X+Y\\,2)\\,235\\,16):cb=128:cr=128,format=yuv420p\"",
        "-frames:v 5 -c:v libx264 -qp 0 -pix_fmt yuv420p -f mpegts");
    // Output name, the text given as filter=, and whether that text must select the smoothing
    // scaler.
    class Filter {
    public:
        const char* name;
        const char* value;
        bool smooth;
    };
    // Only smooth_downscaling, in any letter case, counts as smooth. An empty text, bilinear, a
    // combination joined with +, and an unknown name all expect the nearest-sample result.
    const Filter filters[] = {{"none", "", false},
                              {"bilinear", "bilinear", false},
                              {"smooth", "smooth_downscaling", true},
                              {"mixed", "Smooth_Downscaling", true},
                              {"both", "bilinear+smooth_downscaling", false},
                              {"other", "lanczos", false}};
    std::vector<std::string> arguments = {"--input", input};
    // All six outputs share one run, and each halves the picture to 160x64.
    for (const Filter& filter : filters) {
        const std::vector<std::string> output = {
            "--output", filter.name, "--size",  "160x64", "--fps",
            "25",       "--bitrate", "2000000", "--opt",  std::string("filter=") + filter.value};
        arguments.insert(arguments.end(), output.begin(), output.end());
    }
    const RunResult result = runEngine(dir.path(), arguments, {}, ENGINE_PLUGIN_8_2_SOFT_PATH);
    ASSERT_EQ(0, result.status) << result.err;
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.name);
        const std::string luma = lumaOf(dir.path(), std::string(filter.name) + ".h264");
        // Five pictures of 160 * 64 luma bytes each, 51200 bytes in all.
        ASSERT_EQ(5u * 160 * 64, luma.size());
        double sum = 0;
        for (char sample : luma) {
            sum += static_cast<uint8_t>(sample);
        }
        const double mean = sum / luma.size();
        if (filter.smooth) {
            // Averaging 16 and 235 gives 125.5; the tolerance of 15 leaves room for edges and
            // encoder loss.
            EXPECT_NEAR(125.5, mean, 15.0);
        } else {
            // A nearest-sample result is almost all one colour, so its mean stays near 16 or near
            // 235.
            EXPECT_TRUE(mean < 40 || mean > 210) << mean;
        }
    }
}

// One key frame a second at 30000/1001 (every 30 pictures, not every 30000), and the asked bit rate
// delivered, not the preset's.
TEST(EnginePlugin82RateTest, GopOfOneSecondAndTheAskedBitRate) {
    // Ninety pictures at 30000/1001 with fresh noise on every picture, so each picture costs bits
    // and the rate control must hold the asked 800000 bit/s.
    TempDir dir;
    const std::string input = dir.path() + "/input.ts";
    makeClip(input, "testsrc=size=320x240:rate=30000/1001,noise=alls=30:allf=t",
             "-frames:v 90 -c:v libx264 -qp 10 -bf 2 -pix_fmt yuv420p -f mpegts");
    const RunResult result = runEngine(
        dir.path(), {"--input", input, "--output", "out", "--fps", "30000/1001", "--bitrate", "800000"}, {},
        ENGINE_PLUGIN_8_2_SOFT_PATH);
    ASSERT_EQ(0, result.status) << result.err;
    const std::vector<CsvPacket> packets = readCsv(dir.path() + "/out.csv");
    ASSERT_EQ(90u, packets.size());
    std::vector<int64_t> keys;
    size_t bytes = 0;
    for (const CsvPacket& packet : packets) {
        bytes += packet.size;
        if (packet.key) {
            keys.push_back(packet.pts);
        }
    }
    // Ninety pictures with a key every thirty give exactly three keys.
    ASSERT_EQ(3u, keys.size());
    // One picture at 30000/1001 lasts 90000 * 1001 / 30000 = 3003 ticks, so keys thirty pictures
    // apart lie 90090 ticks apart.
    EXPECT_EQ(30 * 3003, keys[1] - keys[0]);
    EXPECT_EQ(30 * 3003, keys[2] - keys[1]);
    // Ninety pictures last 90 * 1001 / 30000 = 3.003 seconds; the bounds of 600000 and 1100000
    // bit/s surround the asked 800000.
    const double bitsPerSecond = bytes * 8.0 / (90 * 1001.0 / 30000);
    EXPECT_GT(bitsPerSecond, 600000);
    EXPECT_LT(bitsPerSecond, 1100000);
}

// 8-bit pictures need no buffer beyond those made once per decoder picture and encoder input; a deeper
// picture takes one temporary NV12 buffer, as this build's rules have it. Nothing crosses between host
// and device, and destruction releases everything.
TEST(EnginePlugin82CountersTest, SteadyStateAndRelease) {
    TempDir dir;
    class Run {
    public:
        std::string encoder;
        int seconds;
        std::map<std::string, int64_t> counters;
    };
    // Each encoder runs for two and for six seconds, so the runs of a pair differ only in length:
    // 8-bit H.264 in runs 0 and 1, 10-bit HEVC in runs 2 and 3.
    std::vector<Run> runs = {{kTsH264, 2, {}}, {kTsH264, 6, {}}, {kTsHevc10, 2, {}}, {kTsHevc10, 6, {}}};
    for (Run& run : runs) {
        const std::string input = dir.path() + "/input.ts";
        makeClip(input, "testsrc=size=320x240:rate=25",
                 "-frames:v " + std::to_string(25 * run.seconds) + " " + run.encoder);
        const std::string countersFile = dir.path() + "/counters.txt";
        // Two outputs, one scaled to 160x120 and one at the input size, both fed from the same
        // decoded pictures.
        const RunResult result =
            runEngine(dir.path(),
                      {"--input", input, "--output", "a", "--size", "160x120", "--fps", "25", "--bitrate",
                       "300000", "--output", "b", "--fps", "25", "--bitrate", "300000"},
                      {{"QARN_SOFT_COUNTERS_FILE", countersFile}}, ENGINE_PLUGIN_8_2_SOFT_PATH);
        ASSERT_EQ(0, result.status) << result.err;
        run.counters = readCounters(countersFile);
        std::map<std::string, int64_t>& counters = run.counters;
        // Every picture is delivered to both outputs: 2 * 25 * seconds, which is 100 for a
        // two-second run.
        EXPECT_EQ(2 * 25 * run.seconds, counters["nvenc.picture.delivered"]);
        EXPECT_EQ(0, counters["cuda.copy.htod.count"]);
        EXPECT_EQ(0, counters["cuda.copy.dtoh.count"]);
        EXPECT_EQ(counters["cuda.mem.allocs"], counters["cuda.mem.frees"]);
        EXPECT_EQ(0, counters["cuda.mem.live_bytes"]);
        // Each of these objects must be destroyed as many times as it is created.
        for (const std::string pair : {"cuda.stream", "nvdec.parser", "nvdec.decoder", "nvdec.ctxlock"}) {
            EXPECT_EQ(counters[pair + ".created"], counters[pair + ".destroyed"]) << pair;
        }
        EXPECT_EQ(counters["nvenc.session.opened"], counters["nvenc.session.destroyed"]);
        EXPECT_EQ(0, counters["nvenc.released_with_session"]);
    }
    // 8-bit allocations must not grow with length: the two-second and six-second runs allocate the
    // same number of buffers.
    EXPECT_EQ(runs[0].counters["cuda.mem.allocs"], runs[1].counters["cuda.mem.allocs"]);
    // The six-second 10-bit run has 4 * 25 = 100 more pictures than the two-second one and must
    // make exactly one more allocation for each of them.
    EXPECT_EQ(runs[2].counters["cuda.mem.allocs"] + 25 * 4, runs[3].counters["cuda.mem.allocs"]);
}

}  // namespace
}  // namespace engine_plugin_test
