// Bit depth, chroma layout and size changes between the decoded picture and each output, judged by
// ffprobe (format, size, pictures) and by the PSNR against the source picture.
#include <gtest/gtest.h>

#include "EnginePluginSupport.h"

namespace engine_plugin_test {
namespace {

// One conversion: how the source clip is made, the options for the output "out", and what ffprobe
// and the PSNR check must find in the output file.
class FormatCase {
public:
    const char* name;
    // Most cases use kSource; the odd-size case uses 321x241.
    const char* input;    // lavfi source
    const char* encoder;  // clip encoder options
    const char* clip;     // clip file name
    std::vector<std::string> output;
    // The file the engine writes for "out" with the chosen codec, as out.h264 or out.hevc.
    const char* file;  // output file name
    const char* codec;
    // The ffprobe pixel format expected. It is also appended as format=… to the reference filter,
    // so PSNR compares pictures in the same layout.
    const char* pixelFormat;
    int width;
    int height;
    // "null" passes the source unchanged when the size stays the same. The resized cases name the
    // crop and scale that bring the source to the output's size.
    const char* reference;  // filter that brings the source to the output's picture
    // Exclusive lower bound in dB: 30 for same-size cases, and 20 where scaling makes the
    // reference only approximate.
    double minPsnr;
};

const char kSource[] = "testsrc=size=320x240:rate=25";

const FormatCase kCases[] = {
    {"Hevc10BitToH264",
     kSource,
     "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le",
     "in.mkv",
     {"--codec", "h264", "--opt", "pixel_format=nv12"},
     "out.h264",
     "h264",
     "yuv420p",
     320,
     240,
     "null",
     30},
    {"H264ToHevc10Bit",
     kSource,
     "-c:v libx264 -pix_fmt yuv420p",
     "in.mp4",
     {"--codec", "hevc", "--opt", "pixel_format=p010"},
     "out.hevc",
     "hevc",
     "yuv420p10le",
     320,
     240,
     "null",
     30},
    {"Hevc10BitScaled",
     kSource,
     "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le",
     "in.mkv",
     {"--codec", "hevc", "--size", "160x120"},
     "out.hevc",
     "hevc",
     "yuv420p10le",
     160,
     120,
     "scale=160:120:flags=bilinear",
     20},
    {"Yuv444ToNv12SameSize",
     kSource,
     "-c:v libx264 -pix_fmt yuv444p",
     "in.mp4",
     {"--codec", "h264", "--opt", "pixel_format=nv12"},
     "out.h264",
     "h264",
     "yuv420p",
     320,
     240,
     "null",
     30},
    {"Yuv444OddSizeToNv12",
     "testsrc=size=321x241:rate=25",
     "-c:v libx264 -pix_fmt yuv444p",
     "in.mp4",
     {"--codec", "h264", "--opt", "pixel_format=nv12"},
     "out.h264",
     "h264",
     "yuv420p",
     322,
     240,
     "crop=320:240:0:0,scale=322:240:flags=bilinear",
     20},
    {"Yuv444Scaled",
     kSource,
     "-c:v libx264 -pix_fmt yuv444p",
     "in.mp4",
     {"--codec", "hevc", "--size", "160x120"},
     "out.hevc",
     "hevc",
     "yuv444p",
     160,
     120,
     "scale=160:120:flags=bilinear",
     20},
    {"Nv12ToYuv444",
     kSource,
     "-c:v libx264 -pix_fmt yuv420p",
     "in.mp4",
     {"--codec", "hevc", "--opt", "pixel_format=yuv444p"},
     "out.hevc",
     "hevc",
     "yuv444p",
     320,
     240,
     "null",
     30},
};

class EnginePluginFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EnginePluginFormatTest, OutputHasTheAskedFormatAndTheSourcePicture) {
    const FormatCase& format = GetParam();
    TempDir dir;
    const std::string input = dir.path() + "/" + format.clip;
    // Ten pictures without B-frames; the probe below expects exactly those ten in the output.
    makeClip(input, format.input, std::string("-frames:v 10 -bf 0 ") + format.encoder);
    std::vector<std::string> arguments = {"--input", input, "--output", "out", "--fps", "25"};
    arguments.insert(arguments.end(), format.output.begin(), format.output.end());
    const RunResult result = runEngine(dir.path(), arguments);
    // ASSERT rather than EXPECT, since without an output file the probe and PSNR checks below have
    // nothing to read.
    ASSERT_EQ(0, result.status) << result.err;

    const std::string output = dir.path() + "/" + format.file;
    const ProbedStream stream = probe(output);
    EXPECT_EQ(format.codec, stream.codec);
    EXPECT_EQ(format.pixelFormat, stream.pixelFormat);
    EXPECT_EQ(format.width, stream.width);
    EXPECT_EQ(format.height, stream.height);
    EXPECT_EQ(10, stream.frames);
    // Reference filter, then the output's format, such as
    // "scale=160:120:flags=bilinear,format=yuv420p10le", so the source is compared at the output's
    // size and chroma layout.
    const double quality =
        psnr(output, input, std::string(format.reference) + ",format=" + format.pixelFormat);
    EXPECT_GT(quality, format.minPsnr);
    // Stores the measured PSNR in the test report, so the quality can be followed beyond pass or
    // fail.
    RecordProperty("psnr", std::to_string(quality));
}

// Cases are named by their first member, which must stay unique.
INSTANTIATE_TEST_SUITE_P(Formats, EnginePluginFormatTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

}  // namespace
}  // namespace engine_plugin_test
