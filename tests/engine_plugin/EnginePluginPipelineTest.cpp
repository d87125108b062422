// The pipeline end to end: one decode feeding several outputs, fields, time stamps, parameter sets,
// AV1 in IVF, and the soft platform's counters in the steady state.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "EnginePluginSupport.h"

namespace engine_plugin_test {
namespace {

// Every picture's time stamp comes back once, shifted by the constant reorder delay; dts rises
// strictly and never passes pts.
void expectTimestamps(const std::vector<CsvPacket>& packets, std::vector<int64_t> expected, int64_t shift) {
    // A missing or extra packet stops the check here, since the checks below need one packet per
    // expected picture.
    ASSERT_EQ(expected.size(), packets.size());
    std::vector<int64_t> pts;
    for (size_t i = 0; i < packets.size(); ++i) {
        // Removes the shift so the pts can be compared with the input's; every caller below passes
        // 0.
        pts.push_back(packets[i].pts - shift);
        // Packets are in decode order, so dts is checked packet by packet. The pts, reordered by
        // B-frames, are compared only as sorted sets.
        EXPECT_LE(packets[i].dts, packets[i].pts) << "packet " << i;
        if (i > 0) {
            EXPECT_GT(packets[i].dts, packets[i - 1].dts) << "packet " << i;
        }
    }
    std::sort(pts.begin(), pts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, pts);
}

// The NAL unit types of an Annex B packet.
std::vector<int> nalTypes(const std::string& bytes) {
    // Scans for the three-byte start code 00 00 01, which also matches the tail of a four-byte 00
    // 00 00 01. Each match takes the low five bits of the next byte, the H.264 NAL unit type (7 is
    // SPS, 8 is PPS).
    std::vector<int> types;
    // The bound i + 3 < size keeps bytes[i + 3] in range; a start code in the last three bytes,
    // with no header byte after it, is not counted.
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            types.push_back(bytes[i + 3] & 0x1f);
            // Together with the loop's ++i, this resumes after the header byte, so a header byte
            // is never read as part of a start code.
            i += 3;
        }
    }
    return types;
}

uint32_t le32(const std::string& bytes, size_t offset) {
    // Little-endian read, as IVF stores its fields. Each byte goes through uint8_t so a char above
    // 0x7f is not sign-extended. The top byte is widened to uint32_t before the shift by 24, which
    // on a promoted int could exceed its range.
    return static_cast<uint8_t>(bytes[offset]) | static_cast<uint8_t>(bytes[offset + 1]) << 8 |
           static_cast<uint8_t>(bytes[offset + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 3])) << 24;
}

uint16_t le16(const std::string& bytes, size_t offset) {
    // Same little-endian read, over two bytes.
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) | static_cast<uint8_t>(bytes[offset + 1])
                                                                           << 8);
}

const char kProgressiveInput[] = "testsrc=size=320x240:rate=25";
// Interlaced, top-field-first H.264 in MPEG-TS without B-frames; each test puts its own frame
// count in front.
const char kInterlacedEncoder[] =
    "-c:v libx264 -flags +ilme+ildct -x264-params tff=1 -bf 0 -pix_fmt yuv420p -f mpegts";

class EnginePluginPipelineTest : public ::testing::Test {
protected:
    // The engine writes its files into the fixture's directory, as small.h264 and small.csv for
    // output "small".
    std::string path(const std::string& name) const { return _dir.path() + "/" + name; }

    TempDir _dir;
};

TEST_F(EnginePluginPipelineTest, OneDecodeFeedsTwoOutputsWithEveryPictureAndItsTimeStamp) {
    const std::string input = path("input.mp4");
    // -g 25 -bf 2 gives the input its own reordering, so the input pts are not in decode order
    // either.
    makeClip(input, kProgressiveInput, "-frames:v 50 -c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p");
    // Two outputs from one decode. "small" is H.264 at 160x120, CBR 300000 with 2 B-frames. "full"
    // is HEVC at the source size with the codec's defaults.
    const RunResult result = runEngine(
        _dir.path(),
        {"--input",  input,  "--output",  "small",  "--codec",   "h264", "--size", "160x120",
         "--fps",    "25",   "--bitrate", "300000", "--bframes", "2",    "--opt",  "rate_control=cbr",
         "--output", "full", "--codec",   "hevc",   "--fps",     "25"});
    ASSERT_EQ(0, result.status) << result.err;

    const ProbedStream small = probe(path("small.h264"));
    EXPECT_EQ("h264", small.codec);
    EXPECT_EQ(160, small.width);
    EXPECT_EQ(120, small.height);
    EXPECT_EQ(50, small.frames);
    const ProbedStream full = probe(path("full.hevc"));
    EXPECT_EQ("hevc", full.codec);
    EXPECT_EQ(320, full.width);
    EXPECT_EQ(240, full.height);
    EXPECT_EQ(50, full.frames);
    // Only the full-size output is compared with the source, since it needs no scaling.
    EXPECT_GT(psnr(path("full.hevc"), input), 30.0);

    // mp4 time base 1/12800: one picture lasts 512. The H.264 output runs 2 B-frames, the HEVC one the
    // GPU's maximum of 5 (frameIntervalP 6): every picture keeps its own time stamp (so the sound stays
    // with it), and the decoding stamps start that many pictures before the first.
    const std::vector<int64_t> inputPts = probePts(input);
    expectTimestamps(readCsv(path("small.csv")), inputPts, 0);
    expectTimestamps(readCsv(path("full.csv")), inputPts, 0);
    // Worked: with the first input pts at P, small's first dts is P − 2 × 512 = P − 1024, and
    // full's is P − 5 × 512 = P − 2560.
    EXPECT_EQ(inputPts.front() - 2 * 512, readCsv(path("small.csv")).front().dts);
    EXPECT_EQ(inputPts.front() - 5 * 512, readCsv(path("full.csv")).front().dts);
    // The small output starts with a key frame.
    EXPECT_TRUE(readCsv(path("small.csv")).front().key);
}

TEST_F(EnginePluginPipelineTest, BobGivesADoubleRateOutputBothFieldsAndASameRateOutputTheSecond) {
    const std::string input = path("input.ts");
    makeClip(input, kProgressiveInput, std::string("-frames:v 25 ") + kInterlacedEncoder);
    // "double" (50 fps, 2 B-frames, progressive) takes each bobbed field as a picture. "single"
    // runs at the source rate with no B-frames.
    const RunResult result =
        runEngine(_dir.path(),
                  {"--input", input, "--deinterlace", "bob", "--output", "double", "--fps", "50", "--bframes",
                   "2", "--progressive", "1", "--output", "single", "--fps", "25", "--bframes", "0"});
    ASSERT_EQ(0, result.status) << result.err;
    // The sequence and deinterlace modes are logged on standard output, not standard error.
    const std::string log = normalizeLog(result.out);
    EXPECT_NE(std::string::npos, log.find("Sequence[Interlaced]")) << log;
    EXPECT_NE(std::string::npos, log.find("Deinterlace[Bob]")) << log;

    // Time base 1/90000, 25 fps: the second field lies 1800 after the first; at 50 fps one output
    // picture is 1800, and with 2 B-frames the first dts lies 3600 before the first picture.
    const std::vector<int64_t> inputPts = probePts(input);
    std::vector<int64_t> fields;
    // Two expected stamps per input picture: the frame's pts for the first field and pts + 1800
    // for the second, so 25 pictures give 50.
    for (int64_t pts : inputPts) {
        fields.push_back(pts);
        fields.push_back(pts + 1800);
    }
    const std::vector<CsvPacket> doubled = readCsv(path("double.csv"));
    expectTimestamps(doubled, fields, 0);
    ASSERT_FALSE(doubled.empty());
    // With 2 B-frames at 1800 per picture: P − 2 × 1800 = P − 3600.
    EXPECT_EQ(inputPts.front() - 3600, doubled.front().dts);
    expectTimestamps(readCsv(path("single.csv")), inputPts, 0);
    EXPECT_EQ(50, probe(path("double.h264")).frames);
    EXPECT_EQ(25, probe(path("single.h264")).frames);
}

TEST_F(EnginePluginPipelineTest, WeaveAndNoModeEncodeFramesAndFieldEncodingKeepsTheFieldOrder) {
    const std::string input = path("input.ts");
    makeClip(input, kProgressiveInput, std::string("-frames:v 25 ") + kInterlacedEncoder);
    // "weave" and the empty mode must behave alike; both log Deinterlace[Weave].
    for (const std::string mode : {"weave", ""}) {
        SCOPED_TRACE("mode '" + mode + "'");
        const RunResult result = runEngine(
            _dir.path(), {"--input", input, "--deinterlace", mode, "--output", "fields", "--fps", "25",
                          "--bframes", "0", "--progressive", "0", "--output", "frames", "--fps", "25"});
        ASSERT_EQ(0, result.status) << result.err;
        EXPECT_NE(std::string::npos, normalizeLog(result.out).find("Deinterlace[Weave]"));
        const ProbedStream fields = probe(path("fields.h264"));
        EXPECT_EQ(25, fields.frames);
        // "tt" is ffprobe's top-field-first order, matching the source made with tff=1.
        EXPECT_EQ("tt", fields.fieldOrder);
        expectTimestamps(readCsv(path("fields.csv")), probePts(input), 0);
        EXPECT_EQ(25, probe(path("frames.h264")).frames);
    }
}

TEST_F(EnginePluginPipelineTest, InfiniteGopAndIntraRefreshCarryParameterSetsOncePerSecond) {
    const std::string input = path("input.mp4");
    // -g 300 over 75 pictures gives the input a single key frame, so any later intra pictures come
    // from the engine.
    makeClip(input, kProgressiveInput, "-frames:v 75 -c:v libx264 -g 300 -bf 0 -pix_fmt yuv420p");
    // Without in-band parameter sets the GOP is infinite and every 25th picture is forced intra; with
    // intra refresh only the first picture is an IDR. Both get the parameter sets once per second.
    const std::vector<std::string> settings[] = {{"--suppress-param-sets"}, {"--int-opt", "intra_refresh=1"}};
    for (const std::vector<std::string>& setting : settings) {
        SCOPED_TRACE(setting.back());
        // The suppress setting is the only one-word entry; the intra-refresh entry has two words.
        const bool forcedIntra = setting.size() == 1;
        std::vector<std::string> arguments = {"--input", input, "--output",  "live",
                                              "--fps",   "25",  "--bframes", "0"};
        arguments.insert(arguments.end(), setting.begin(), setting.end());
        const RunResult result = runEngine(_dir.path(), arguments);
        ASSERT_EQ(0, result.status) << result.err;
        const std::vector<CsvPacket> packets = readCsv(path("live.csv"));
        ASSERT_EQ(75u, packets.size());
        const std::string bytes = readFile(path("live.h264"));
        size_t offset = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            // Packets are cut out of the concatenated file in order, using the sizes from the CSV.
            const std::vector<int> types = nalTypes(bytes.substr(offset, packets[i].size));
            offset += packets[i].size;
            // At 25 fps, i % 25 == 0 marks one packet per second: packets 0, 25 and 50 of 75.
            const bool second = i % 25 == 0;
            // With suppressed parameter sets, exactly those packets are key frames; with intra
            // refresh, only packet 0 is.
            EXPECT_EQ(forcedIntra ? second : i == 0, packets[i].key) << "packet " << i;
            // Exactly one SPS and one PPS in each of those packets, and none in any other.
            EXPECT_EQ(second, std::count(types.begin(), types.end(), 7) == 1) << "SPS in packet " << i;
            EXPECT_EQ(second, std::count(types.begin(), types.end(), 8) == 1) << "PPS in packet " << i;
        }
        // The CSV sizes must account for every byte of the file.
        EXPECT_EQ(bytes.size(), offset);
        EXPECT_EQ(75, probe(path("live.h264")).frames);
    }
}

TEST_F(EnginePluginPipelineTest, Av1OutputIsFramedAsIvf) {
    const std::string input = path("input.mp4");
    makeClip(input, kProgressiveInput, "-frames:v 25 -c:v libx264 -bf 0 -pix_fmt yuv420p");
    const RunResult result = runEngine(_dir.path(), {"--input", input, "--output", "av1", "--codec", "av1",
                                                     "--size", "160x120", "--fps", "25"});
    ASSERT_EQ(0, result.status) << result.err;
    const std::string bytes = readFile(path("av1.ivf"));
    const std::vector<CsvPacket> packets = readCsv(path("av1.csv"));
    ASSERT_EQ(25u, packets.size());
    // More than 44 bytes: the 32-byte file header plus at least the first 12-byte frame header.
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ("DKIF", bytes.substr(0, 4));
    // Version 0 and a header length of 32 bytes.
    EXPECT_EQ(0, le16(bytes, 4));
    EXPECT_EQ(32, le16(bytes, 6));
    EXPECT_EQ("AV01", bytes.substr(8, 4));
    // Width and height come from --size; the two time-base fields that follow must hold 25 and 1.
    EXPECT_EQ(160, le16(bytes, 12));
    EXPECT_EQ(120, le16(bytes, 14));
    EXPECT_EQ(25u, le32(bytes, 16));
    EXPECT_EQ(1u, le32(bytes, 20));
    // The frame-count field is expected to read 0xFFFF, whatever the number of frames.
    EXPECT_EQ(0xFFFFu, le32(bytes, 24));
    EXPECT_EQ(0u, le32(bytes, 28));
    // Then one 12-byte frame header (size, time stamp) in front of every frame.
    size_t offset = 32;
    for (size_t i = 0; i < packets.size(); ++i) {
        // The first packet's CSV size also covers the 32-byte file header, 44 bytes with its frame
        // header; later packets cover only their 12. For example, a first CSV size of 1044 means a
        // 1000-byte frame.
        const size_t headers = i == 0 ? 44 : 12;
        ASSERT_GT(packets[i].size, headers);
        EXPECT_EQ(packets[i].size - headers, le32(bytes, offset)) << "packet " << i;
        // Skips the 4-byte size, the 8-byte time stamp and the frame itself.
        offset += 4 + 8 + le32(bytes, offset);
    }
    EXPECT_EQ(bytes.size(), offset);
    const ProbedStream av1 = probe(path("av1.ivf"));
    EXPECT_EQ("av1", av1.codec);
    EXPECT_EQ(25, av1.frames);
}

TEST_F(EnginePluginPipelineTest, LogsTheEngineTheSequenceAndTheDecoderAndDeliversPicturesWithDecodeErrors) {
    // Coded 320x240 with a 320x232 display area: the pictures are 320x232.
    const std::string input = path("input.mp4");
    // 320x232 is coded as 320x240 (whole 16-line macroblocks) with a 320x232 display area.
    makeClip(input, "testsrc=size=320x232:rate=25", "-frames:v 10 -c:v libx264 -bf 0 -pix_fmt yuv420p");
    // The soft device reports the bus ID in upper case while the option gives it in lower case;
    // the log shows the device's form. The expected error line below names picture 3.
    const RunResult result = runEngine(_dir.path(),
                                       {"--input", input, "--pci-bus-id", "0000:0a:00.0", "--processor-id",
                                        "p1", "--output", "a", "--fps", "25"},
                                       {{"QARN_SOFT_CUDA_DEVICE0_NAME", "Test GPU"},
                                        {"QARN_SOFT_CUDA_DEVICE0_PCI_BUS_ID", "0000:0A:00.0"},
                                        {"QARN_SOFT_NVDEC_CONCEAL", "3"}});
    ASSERT_EQ(0, result.status) << result.err;
    // Pointers change between runs. "$01" keeps the captured "at " or "/", written with two digits
    // so the following 0 is not read as part of the group number.
    static const std::regex kPointer("(at |/)0x[0-9a-f]+");
    const std::string log = std::regex_replace(normalizeLog(result.out), kPointer, "$010x?");
    std::string allocations;
    // Five decoded-picture allocations of 320 × (232 + 116) = 111360 bytes, luma rows plus
    // half-height chroma rows at one byte each. The pitch of 512 does not enter the size.
    for (int i = 0; i < 5; ++i) {
        allocations +=
            "[NVCSDK_12.1, TRS] [VelkNvDecoder.cpp] Processor p1: Allocated device memory for decoded frame "
            "at 0x?, "
            "pitch = 512 bytes, size = 111360 bytes\n";
    }
    // Standard output is compared in full, down to the host's packet counts.
    EXPECT_EQ(
        "[INF] [QarnNvidiaEngineFactory.cpp] Processor p1: Creating nvidia engine! Device \"Test GPU\", CUDA "
        "HANDLE "
        "0/0x?. PCI BUS ID: 0000:0A:00.0\n"
        "[NVCSDK_12.1, INF] [VelkNvDecoder.cpp] Processor p1: Video Input Information\n"
        "Codec[AVC/H.264], Frame rate[25/1 = 25 fps], Sequence[Progressive], Coded size[320, 240], Display "
        "area[0, 0, "
        "320, 232], Chroma[YUV 420], Bit depth[8]\n"
        "[NVCSDK_12.1, INF] [VelkNvDecoder.cpp] Processor p1: Video Decoding Params\n"
        "Num Surfaces[8], Crop[0, 0, 0, 0], Resize[320x232], Deinterlace[Weave]\n" +
            allocations +
            "[INF] [main.cpp] engine_host: pushed 10 packets\n"
            "[INF] [main.cpp] engine_host: output \"a\": 10 packets\n",
        log);
    // The decode error is logged, yet the run ends with 0 and all 10 pictures.
    EXPECT_EQ("[NVCSDK_12.1, ERR] [VelkNvDecoder.cpp] Processor p1: Decode Error occurred for picture 3\n",
              linesWith(normalizeLog(result.err), "[NVCSDK_12.1, ERR]"));
    const ProbedStream stream = probe(path("a.h264"));
    EXPECT_EQ(320, stream.width);
    EXPECT_EQ(232, stream.height);
    EXPECT_EQ(10, stream.frames);
}

TEST_F(EnginePluginPipelineTest,
       ReconfigurationWithinTheFirstSizeGoesOnAndAChromaOrDepthChangeEndsTheProcess) {
    // Raw H.264 whose sequences change size: 320x240, 160x120, 320x240 again (picture buffers grow back).
    std::string sizes[] = {"320x240", "160x120"};
    for (const std::string& size : sizes) {
        makeClip(path(size + ".h264"), "testsrc=size=" + size + ":rate=25",
                 "-frames:v 10 -c:v libx264 -bf 0 -pix_fmt yuv420p -f h264");
    }
    const std::string small = readFile(path("320x240.h264"));
    // within.h264 holds 320x240, 160x120 and 320x240 again, ten pictures each.
    std::ofstream(path("within.h264"), std::ios::binary) << small << readFile(path("160x120.h264")) << small;

    // --size 320x240 fixes the output size, so every sequence is brought to it.
    RunResult result = runEngine(_dir.path(), {"--input", path("within.h264"), "--output", "a", "--fps", "25",
                                               "--size", "320x240", "--bframes", "0"});
    ASSERT_EQ(0, result.status) << result.err;
    // 30 = 3 sequences × 10 pictures.
    EXPECT_EQ(30, probe(path("a.h264")).frames);
    // Every picture, those decoded before a size change and collected after it included.
    EXPECT_GT(psnr(path("a.h264"), path("within.h264"), "scale=320:240:flags=bilinear", true), 25.0);

    // Another chroma format or bit depth within one stream: the decoder cannot follow.
    makeClip(path("444.h264"), "testsrc=size=320x240:rate=25",
             "-frames:v 10 -c:v libx264 -bf 0 -pix_fmt yuv444p -f h264");
    // Eight-bit 4:2:0 followed by 4:4:4 in one raw stream.
    std::ofstream(path("chroma.h264"), std::ios::binary) << small << readFile(path("444.h264"));
    for (const char* depth : {"yuv420p", "yuv420p10le"}) {
        makeClip(
            path(std::string(depth) + ".hevc"), "testsrc=size=320x240:rate=25",
            std::string("-frames:v 10 -c:v libx265 -x265-params log-level=error -f hevc -pix_fmt ") + depth);
    }
    // 8-bit HEVC followed by 10-bit HEVC in one raw stream.
    std::ofstream(path("depth.hevc"), std::ios::binary)
        << readFile(path("yuv420p.hevc")) << readFile(path("yuv420p10le.hevc"));
    const std::pair<std::string, std::string> refusals[] = {
        {"chroma.h264", "Reconfigure Not supported for chroma format change"},
        {"depth.hevc", "Reconfigure Not supported for bit depth change"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.first);
        result = runEngine(_dir.path(), {"--input", path(refusal.first), "--output", "a", "--fps", "25"});
        // 17: the decoder's refusal ends the process like the NVDEC cases of the fatal test.
        EXPECT_EQ(17, result.status);
        // Only the fatal line is compared.
        EXPECT_EQ("[NVCSDK_12.1, FTL] [VelkNvDecoder.cpp] Processor engine_host: CUDA exit message : " +
                      refusal.second + ", code CUDA_ERROR_NOT_SUPPORTED, operation not supported\n",
                  linesWith(normalizeLog(result.err), "[NVCSDK_12.1, FTL]"));
    }
}

TEST_F(EnginePluginPipelineTest, BothBuildsDeliverEveryPictureAcrossASmallerOrLargerSequence) {
    // The last picture of the first size is shown in the same parse as the new sequence arrives: it must
    // reach the output whole, as must every other picture, each compared with its source. A larger
    // sequence has the decoder made again at its size; the outputs keep theirs, the second one (10 bits,
    // the first sequence's size) through scratch planes that must grow with the pictures.
    for (const char* size : {"320x240", "160x120", "640x480"}) {
        makeClip(path(std::string(size) + ".h264"), std::string("testsrc=size=") + size + ":rate=25",
                 "-frames:v 10 -c:v libx264 -bf 0 -pix_fmt yuv420p -f h264");
    }
    // 320x240 then 160x120, ten pictures each.
    std::ofstream(path("smaller.h264"), std::ios::binary)
        << readFile(path("320x240.h264")) << readFile(path("160x120.h264"));
    // 320x240 then 640x480, ten pictures each.
    std::ofstream(path("larger.h264"), std::ios::binary)
        << readFile(path("320x240.h264")) << readFile(path("640x480.h264"));
    class Build {
    public:
        const char* plugin;
        const char* scaler;  // the build's scaler, as ffmpeg names it
    };
    // Each plug-in build with its scaler, so the PSNR reference is scaled the way that build
    // scales.
    const Build builds[] = {{ENGINE_PLUGIN_SOFT_PATH, "bilinear"}, {ENGINE_PLUGIN_8_2_SOFT_PATH, "neighbor"}};
    for (const Build& build : builds) {
        for (const char* input : {"smaller.h264", "larger.h264"}) {
            SCOPED_TRACE(std::string(build.plugin) + " " + input);
            // "a" is fixed at 320x240 H.264. "b" is 10-bit HEVC (p010) with no --size, so it keeps
            // the first sequence's width of 320.
            const RunResult result = runEngine(
                _dir.path(), {"--input",   path(input), "--output", "a",         "--fps",
                              "25",        "--size",    "320x240",  "--bframes", "0",
                              "--bitrate", "2000000",   "--output", "b",         "--codec",
                              "hevc",      "--fps",     "25",       "--opt",     "pixel_format=p010"},
                {}, build.plugin);
            ASSERT_EQ(0, result.status) << result.err;
            // 20 = ten pictures from each sequence.
            EXPECT_EQ(20, probe(path("a.h264")).frames);
            EXPECT_GT(
                psnr(path("a.h264"), path(input), std::string("scale=320:240:flags=") + build.scaler, true),
                25.0);
            const ProbedStream b = probe(path("b.hevc"));
            EXPECT_EQ(20, b.frames);
            EXPECT_EQ(320, b.width);
        }
    }
}

TEST_F(EnginePluginPipelineTest, SteadyStateAllocatesNothingAndDestructionReleasesEverything) {
    // Counters by clip length, so a 2-second run can be compared with a 10-second one.
    std::map<int, std::map<std::string, int64_t>> countersBySeconds;
    for (int seconds : {2, 10}) {
        const std::string input = path("input" + std::to_string(seconds) + ".mp4");
        makeClip(input, "testsrc=size=320x240:rate=25",
                 "-frames:v " + std::to_string(25 * seconds) + " -c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p");
        const std::string countersFile = path("counters" + std::to_string(seconds) + ".txt");
        const RunResult result =
            runEngine(_dir.path(),
                      {"--input", input, "--output", "a", "--size", "160x120", "--fps", "25", "--bframes",
                       "2", "--output", "b", "--codec", "hevc", "--fps", "25", "--opt", "pixel_format=p010"},
                      {{"QARN_SOFT_COUNTERS_FILE", countersFile}});
        ASSERT_EQ(0, result.status) << result.err;
        countersBySeconds[seconds] = readCounters(countersFile);
    }
    std::map<std::string, int64_t>& counters = countersBySeconds[10];
    // Two outputs each deliver 250 pictures, so the total is 500 and half of it is 250.
    EXPECT_EQ(250, counters["nvenc.picture.delivered"] / 2);
    // Buffers come once per decoder slot and encoder input; a longer clip needs no more of them, and
    // no picture travels between host and device.
    EXPECT_EQ(countersBySeconds[2]["cuda.mem.allocs"], counters["cuda.mem.allocs"]);
    EXPECT_EQ(0, counters["cuda.copy.htod.count"]);
    EXPECT_EQ(0, counters["cuda.copy.dtoh.count"]);
    // Everything made is released when the engine is destroyed.
    for (const std::string pair : {"cuda.ctx", "cuda.stream", "nvdec.parser", "nvdec.decoder",
                                   "nvdec.ctxlock", "nvenc.session", "nvenc.bitstream"}) {
        const std::string created = pair == "nvenc.session" ? "opened" : "created";
        EXPECT_GT(counters[pair + "." + created], 0) << pair;
        EXPECT_EQ(counters[pair + "." + created], counters[pair + ".destroyed"]) << pair;
    }
    EXPECT_EQ(counters["cuda.mem.allocs"], counters["cuda.mem.frees"]);
    EXPECT_EQ(0, counters["cuda.mem.live_bytes"]);
    // Zero means every allocation was freed on its own rather than with its context.
    EXPECT_EQ(0, counters["cuda.mem.released_with_context"]);
    EXPECT_EQ(counters["nvenc.resource.registered"], counters["nvenc.resource.unregistered"]);
    EXPECT_EQ(0, counters["nvenc.released_with_session"]);
}

}  // namespace
}  // namespace engine_plugin_test
