// Refusals and failures: errors found before any GPU work throw out of qarnCreateNvidiaEngine with
// their log line; a failing driver, NVDEC or NVENC call, or a capability the GPU lacks, ends the
// process at once with one fatal line and its status (17 CUDA driver and NVDEC, 19 NVENC).
#include <gtest/gtest.h>

#include <regex>

#include "EnginePluginSupport.h"

namespace engine_plugin_test {
namespace {

// One refusal or failure: the environment the run gets, the options for the input and for the
// single output named "out", and the exact exit status and standard error the run must end with.
class FatalCase {
public:
    const char* name;
    // Variables set for the engine run; the QARN_SOFT_ ones steer the soft platform, for instance
    // how many CUDA devices it reports or which decoder or encoder capability it lacks.
    std::map<std::string, std::string> environment;
    std::vector<std::string> arguments;  // after the input; the output "out" follows
    // Options placed after "--output out --fps 25", so they apply to that output, such as its
    // codec, pixel format or B-frame count.
    std::vector<std::string> output;
    // 3 when creation throws and the host reports it, 17 for a fatal CUDA driver or NVDEC call,
    // and 19 for a fatal NVENC call.
    int status;
    std::string errorLines;  // the whole standard error, without times and source line numbers
};

// Prefix that every fatal line in the table starts with.
const std::string kFtl = "[NVCSDK_12.1, FTL] ";
// Tail shared by the encoder-setup refusals: the NVENC status NV_ENC_ERR_INVALID_PARAM and its
// text, appended after each refusal's own message.
const std::string kInvalidParam =
    ", code NV_ENC_ERR_INVALID_PARAM, One or more of the parameter passed to the API call is invalid\n";

// Each entry becomes its own test, named by its first member. The clip is 320x240, so the
// decoder-limit cases set the soft maximum below that size. For example, a width of 256 is under
// 320, and a macroblock count of 100 is under one picture's 20 × 15 = 300 macroblocks of 16x16.
const FatalCase kCases[] = {
    {"NotVideo",
     {{"QARN_SOFT_FAIL", "cuInit:1:999"}},  // would end the process if the factory called the driver
     {"--media-type", "1"},
     {},
     3,
     "[ERR] [QarnNvidiaEngineFactory.cpp] Processor 'engine_host': Current input is not type of video\n"
     "[ERR] [main.cpp] engine_host: creating the engine failed: Failed to create nvidia engine\n"},
    {"NoCard",
     {{"QARN_SOFT_CUDA_DEVICES", "0"}},
     {},
     {},
     17,
     kFtl +
         "[QarnNvidiaEngineFactory.cpp] Processor engine_host: CUDA DRIVER API \"cuInit(0)\" returned code "
         "CUDA_ERROR_NO_DEVICE, no CUDA-capable device is detected\n"},
    {"MalformedBusId",
     {},
     {"--pci-bus-id", "bogus"},
     {},
     17,
     kFtl + "[QarnNvidiaEngineFactory.cpp] Processor engine_host: CUDA DRIVER API "
            "\"cuDeviceGetByPCIBusId(&cudaDevice, "
            "pciBusId.c_str())\" returned code CUDA_ERROR_INVALID_VALUE, invalid argument\n"},
    {"ContextCreationFails",
     {{"QARN_SOFT_FAIL", "cuCtxCreate:1:2"}},
     {"--processor-id", ""},
     {},
     17,
     kFtl + "[QarnNvidiaEngineFactory.cpp] CUDA DRIVER API \"cuCtxCreate(&cudaContext, 0, cudaDevice)\" "
            "returned "
            "code CUDA_ERROR_OUT_OF_MEMORY, out of memory\n"},
    {"DecoderCreationFails",
     {{"QARN_SOFT_FAIL", "cuvidCreateDecoder:1:2"}},
     {},
     {},
     17,
     kFtl + "[VelkNvDecoder.cpp] Processor engine_host: CUDA DRIVER API \"cuvidCreateDecoder(&m_hDecoder, "
            "&videoDecodeCreateInfo)\" returned code CUDA_ERROR_OUT_OF_MEMORY, out of memory\n"},
    {"PictureBufferAllocationFails",
     {{"QARN_SOFT_FAIL", "cuMemAllocPitch:1:2"}},
     {},
     {},
     17,
     kFtl +
         "[VelkNvDecoder.cpp] Processor engine_host: CUDA DRIVER API \"cuMemAllocPitch((CUdeviceptr*)pFrame, "
         "pPitch, GetWidth() * m_nBPP, m_nLumaHeight + (m_nChromaHeight * m_nNumChromaPlanes), 16)\" "
         "returned "
         "code CUDA_ERROR_OUT_OF_MEMORY, out of memory\n"},
    {"CodecNotDecodable",
     {{"QARN_SOFT_NVDEC_CODECS", "hevc"}},
     {},
     {},
     17,
     kFtl + "[VelkNvDecoder.cpp] Processor engine_host: CUDA exit message : Codec not supported on this GPU, "
            "code "
            "CUDA_ERROR_NOT_SUPPORTED, operation not supported\n"},
    {"ResolutionAboveDecoderMaximum",
     {{"QARN_SOFT_NVDEC_MAX_WIDTH", "256"}},
     {},
     {},
     17,
     kFtl + "[VelkNvDecoder.cpp] Processor engine_host: CUDA exit message : Resolution          : 320x240\n"
            "Max Supported (wxh) : 256x4096\nResolution not supported on this GPU, code "
            "CUDA_ERROR_NOT_SUPPORTED, "
            "operation not supported\n"},
    {"MacroblocksAboveDecoderMaximum",
     {{"QARN_SOFT_NVDEC_MAX_MBCOUNT", "100"}},
     {},
     {},
     17,
     kFtl + "[VelkNvDecoder.cpp] Processor engine_host: CUDA exit message : MBCount             : 300\n"
            "Max Supported mbcnt : 100\nMBCount not supported on this GPU, code CUDA_ERROR_NOT_SUPPORTED, "
            "operation not supported\n"},
    {"NoDecoderOutputFormat",
     {{"QARN_SOFT_NVDEC_OUTPUT_FORMATS", "none"}},
     {},
     {},
     17,
     kFtl + "[VelkNvDecoder.cpp] Processor engine_host: CUDA exit message : No supported output format "
            "found, code "
            "CUDA_ERROR_NOT_SUPPORTED, operation not supported\n"},
    {"NoYuv444Encoding",
     {{"QARN_SOFT_NVENC_CAP_SUPPORT_YUV444_ENCODE", "0"}},
     {},
     {"--opt", "pixel_format=yuv444p"},
     19,
     kFtl +
         "[QarnNvidiaEncoderSetup.cpp] Processor engine_host/out: NVENC exit message : YUV444P encoding is "
         "not "
         "supported" +
         kInvalidParam},
    {"No10BitEncoding",
     {{"QARN_SOFT_NVENC_CAP_SUPPORT_10BIT_ENCODE", "0"}},
     {},
     {"--codec", "hevc", "--opt", "pixel_format=p010"},
     19,
     kFtl +
         "[QarnNvidiaEncoderSetup.cpp] Processor engine_host/out: NVENC exit message : 10 bit encoding is "
         "not "
         "supported" +
         kInvalidParam},
    {"NoFieldEncoding",
     {{"QARN_SOFT_NVENC_CAP_SUPPORT_FIELD_ENCODING", "0"}},
     {},
     {"--progressive", "0"},
     19,
     kFtl +
         "[QarnNvidiaEncoderSetup.cpp] Processor engine_host/out: NVENC exit message : Interlaced encoding "
         "is not "
         "supported" +
         kInvalidParam},
    {"BFramesAboveCap",
     {},
     {},
     {"--bframes", "5"},
     19,
     kFtl +
         "[QarnNvidiaEncoderSetup.cpp] Processor engine_host/out: NVENC exit message : Cannot support "
         "specified "
         "value max B-frames" +
         kInvalidParam},
    {"NoLosslessEncoding",
     {{"QARN_SOFT_NVENC_CAP_SUPPORT_LOSSLESS_ENCODE", "0"}},
     {},
     {"--opt", "preset=lossless"},
     19,
     kFtl +
         "[QarnNvidiaEncoderSetup.cpp] Processor engine_host/out: NVENC exit message : Lossless encoding is "
         "not "
         "supported" +
         kInvalidParam},
    {"DriverApiVersion12_0",
     {{"QARN_SOFT_NVENC_MAX_VERSION", "192"}},
     {},
     {},
     19,
     kFtl + "[VelkNvEncoder.cpp] Processor engine_host/out: NVENC exit message : Current Driver Version does "
            "not "
            "support this NvEncodeAPI version, please upgrade driver, code NV_ENC_ERR_INVALID_VERSION, "
            "Invalid struct "
            "version was used by the client\n"},
};

// Parameterised by FatalCase; the test keeps no state beyond the parameter.
class EnginePluginFatalTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(EnginePluginFatalTest, EndsWithItsLineAndStatus) {
    const FatalCase& fatal = GetParam();
    // Each case gets its own directory, so the output "out" and its files from one case never meet
    // another's.
    TempDir dir;
    const std::string input = dir.path() + "/input.mp4";
    // A short 320x240 H.264 clip without B-frames; the decoder limits and the macroblock count in
    // the table are set against this size.
    makeClip(input, "testsrc=size=320x240:rate=25", "-frames:v 5 -c:v libx264 -bf 0 -pix_fmt yuv420p");
    std::vector<std::string> arguments = {"--input", input};
    // Input-side options must come between the input and the first --output, because options after
    // --output apply to that output; the order of these inserts matters.
    arguments.insert(arguments.end(), fatal.arguments.begin(), fatal.arguments.end());
    arguments.insert(arguments.end(), {"--output", "out", "--fps", "25"});
    arguments.insert(arguments.end(), fatal.output.begin(), fatal.output.end());
    const RunResult result = runEngine(dir.path(), arguments, fatal.environment);
    // On a wrong status the whole standard error is printed, so the failure shows what the engine
    // wrote.
    EXPECT_EQ(fatal.status, result.status) << result.err;
    const std::string log = normalizeLog(result.err);
    // Compared in full, so any extra line, such as a second error or a log line before the fatal
    // one, fails the case.
    EXPECT_EQ(fatal.errorLines, normalizeLog(result.err));
}

// The lambda turns each case's name into the test name suffix, as in
// Fatal/EnginePluginFatalTest.NoCard/…; the names must stay unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(Fatal, EnginePluginFatalTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace engine_plugin_test

namespace engine_plugin_test {
namespace {

// Mapping errors found while the engine works leave pushPacket as exceptions, which the harness reports.
TEST(EnginePluginExceptionTest, UnmappedCodecsThrowOutOfPushPacket) {
    // One clip that the engine cannot map. It holds the clip's encoder options, its file name
    // (Matroska for FFV1), the output options, and the message expected after the packet number.
    class ExceptionCase {
    public:
        const char* clipEncoder;
        const char* clip;
        std::vector<std::string> output;
        const char* message;
    };
    // FFV1 has no CUDA codec counterpart, so decoding cannot be set up. "profile=bogus" names no
    // H.264 profile the encoder API knows.
    const ExceptionCase cases[] = {
        {"-c:v ffv1", "input.mkv", {}, "Cannot convert QarnVideoCodec type to CudaVideoCodec type"},
        {"-c:v libx264 -bf 0 -pix_fmt yuv420p",
         "input.mp4",
         {"--opt", "profile=bogus"},
         "Cannot get h.264 profile GUID supported by the NvEncodeAPI interface from profile string"},
    };
    for (const ExceptionCase& exception : cases) {
        // The message labels any failure, so the loop's two cases can be told apart in the report.
        SCOPED_TRACE(exception.message);
        TempDir dir;
        const std::string input = dir.path() + "/" + exception.clip;
        // Ten pictures, with the case's clip encoder options appended after the frame count.
        makeClip(input, "testsrc=size=320x240:rate=25", std::string("-frames:v 10 ") + exception.clipEncoder);
        std::vector<std::string> arguments = {"--input", input, "--output", "out", "--fps", "25"};
        arguments.insert(arguments.end(), exception.output.begin(), exception.output.end());
        const RunResult result = runEngine(dir.path(), arguments);
        // Status 3, as for NotVideo: the exception reaches the host, which reports it and fails,
        // rather than the process ending with 17 or 19.
        EXPECT_EQ(3, result.status);
        // Which packet fails depends on how far the engine got, so the number is replaced with N
        // and only the message is compared. The pattern is static, so it is built once for both
        // iterations.
        static const std::regex kPacket("packet \\d+ failed");
        // Only the [ERR] lines are compared, so informational output before the failure does not
        // matter, but exactly one error line is expected.
        EXPECT_EQ(
            std::string("[ERR] [main.cpp] engine_host: pushing packet N failed: ") + exception.message + "\n",
            std::regex_replace(linesWith(normalizeLog(result.err), "[ERR]"), kPacket, "packet N failed"));
    }
}

}  // namespace
}  // namespace engine_plugin_test
