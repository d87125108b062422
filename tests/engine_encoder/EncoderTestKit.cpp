/*
 * Provides the helpers the encoder tests share. SoftContext wraps a CUDA context that is left not
 * current, and fillNextInput copies a testPicture pattern from host memory into the encoder's next
 * input buffer through that context. makeOutput and makeFormat build output and decoded-stream
 * descriptions. runInChild runs a body in a forked child with environment settings applied and its
 * logger descriptors redirected. It returns the exit status and the captured log text with times
 * and source lines removed, so tests can compare it against fatalLine strings.
 */
#include "EncoderTestKit.h"

#include <QarnSoftNv.h>
#include <qarn/QarnLogger.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "FfmpegTools.h"
#include "ForkedChild.h"
#include "LogText.h"

SoftContext::SoftContext() {
    // Both steps must succeed. If either init or creation fails, the constructor throws, and no
    // context is kept for the destructor to destroy.
    if (cuInit(0) != CUDA_SUCCESS || cuCtxCreate(&_context, nullptr, 0, 0) != CUDA_SUCCESS) {
        throw std::runtime_error("no soft CUDA context");
    }
    // cuCtxCreate leaves the new context current on this thread. Popping it means callers must
    // push or pass the context themselves.
    CUcontext popped = nullptr;
    cuCtxPopCurrent(&popped);
}

SoftContext::~SoftContext() {
    cuCtxDestroy(_context);
}

VelkProcessorOutput makeOutput(QarnVideoCodec codec, int width, int height, int fpsNum, int fpsDen) {
    VelkProcessorOutput output;
    output.outputName = "out";
    QarnMediaStream& stream = output.stream;
    // Set to 0, which is the value the echo plug-in's check accepts as a video input.
    stream.mediaType = 0;
    stream.video.videoCodec = codec;
    stream.video.width = width;
    stream.video.height = height;
    stream.video.frameRate = QarnRational(fpsNum, fpsDen);
    // Each string key is first set to empty and then preset is overwritten, so only preset carries
    // a value.
    for (const char* key :
         {"pixel_format", "tuning_info", "multi_pass", "preset", "rate_control", "b_ref_mode", "profile"}) {
        stream.options[key] = "";
    }
    stream.options["preset"] = "p1";
    for (const char* key : {"rc_lookahead", "spatial_aq", "temporal_aq", "intra_refresh"}) {
        stream.intOptions[key] = 0;
    }
    return output;
}

CUVIDEOFORMAT makeFormat(int width, int height, unsigned fpsNum, unsigned fpsDen) {
    CUVIDEOFORMAT format{};
    format.codec = cudaVideoCodec_H264;
    format.frame_rate.numerator = fpsNum;
    format.frame_rate.denominator = fpsDen;
    format.progressive_sequence = 1;
    // Rounds up to a multiple of 16. For example, a width of 1920 stays 1920 and a height of 1080
    // becomes 1088, while display_area keeps the exact size.
    format.coded_width = static_cast<unsigned>((width + 15) & ~15);
    format.coded_height = static_cast<unsigned>((height + 15) & ~15);
    format.display_area.right = width;
    format.display_area.bottom = height;
    format.chroma_format = cudaVideoChromaFormat_420;
    format.display_aspect_ratio.x = width;
    format.display_aspect_ratio.y = height;
    format.video_signal_description.video_format = 5;
    format.video_signal_description.color_primaries = 2;
    format.video_signal_description.transfer_characteristics = 2;
    format.video_signal_description.matrix_coefficients = 2;
    return format;
}

namespace {

// Removes the leading local time of every line and replaces source line numbers, which move with edits.
std::string normalise(const std::string& text) {
    // For example, "[Encoder.cpp:412] " becomes "[Encoder.cpp:N] ". Any other bracketed text is
    // left as it is.
    static const std::regex kLine("\\[([A-Za-z0-9_.]+):\\d+\\] ");
    return std::regex_replace(testkit::withoutLogTimes(text), kLine, "[$1:N] ");
}

}  // namespace

ChildResult runInChild(const std::map<std::string, std::string>& settings,
                       const std::function<void()>& body) {
    const testkit::ForkResult forked = testkit::runForked(
        [&](int log, int error) {
            // This runs in the child. Pointing the logger at the pipe descriptors is what lets the
            // parent collect the log and error text.
            qarnLoggerFileDescriptor = log;
            qarnErrorFileDescriptor = error;
            for (const auto& setting : settings) {
                // The third argument of 1 overwrites any value the variable already had in the
                // inherited environment.
                setenv(setting.first.c_str(), setting.second.c_str(), 1);
            }
            // This is called only after every setting is in the environment, so the reload sees
            // them before body runs.
            qarnSoftReload();
            body();
        },
        120000);
    ChildResult result;
    result.status = forked.status;
    result.error = normalise(forked.error);
    result.log = normalise(forked.log);
    return result;
}

std::string fatalLine(const std::string& file, const std::string& id, const std::string& body) {
    return "[NVCSDK_12.1, FTL] [" + file + ":N] Processor " + id + ": " + body + "\n";
}

std::vector<uint8_t> testPicture(NV_ENC_BUFFER_FORMAT format, int width, int height, int index) {
    using nvcsdk_12_1::VelkNvEncoder;
    const std::string id = "test";
    const bool wide =
        format == NV_ENC_BUFFER_FORMAT_YUV420_10BIT || format == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
    const uint32_t lumaBytes = VelkNvEncoder::GetWidthInBytes(id, format, width) * height;
    const uint32_t chromaBytes = VelkNvEncoder::GetNumChromaPlanes(id, format) *
                                 VelkNvEncoder::GetChromaWidthInBytes(id, format, width) *
                                 VelkNvEncoder::GetChromaHeight(id, format, height);
    std::vector<uint8_t> bytes(lumaBytes + chromaBytes);
    // For 10-bit formats each sample takes two bytes, so half as many samples as bytes are
    // written.
    const size_t samples = bytes.size() / (wide ? 2 : 1);
    const size_t rowSamples = static_cast<size_t>(width);  // every plane's rows hold `width` samples
    for (size_t i = 0; i < samples; ++i) {
        const size_t x = i % rowSamples;
        const size_t y = i / rowSamples;
        // The value wraps modulo 256. For example, x=3, y=1 and index 2 give 6+1+6=13. Each next
        // index shifts the whole pattern by 3.
        const uint8_t value = static_cast<uint8_t>(x * 2 + y + 3 * static_cast<size_t>(index));
        if (wide) {
            bytes[2 * i] = 0;
            bytes[2 * i + 1] = value;  // the sample in the high bits of a little-endian 16-bit word
        } else {
            bytes[i] = value;
        }
    }
    return bytes;
}

void fillNextInput(nvcsdk_12_1::VelkNvEncoderCuda& encoder, CUcontext context, int index) {
    nvcsdk_12_1::NvEncInputFrame* input = encoder.GetNextInputFrame();
    const int width = static_cast<int>(encoder.GetEncodeWidth());
    const int height = static_cast<int>(encoder.GetEncodeHeight());
    const std::vector<uint8_t> picture = testPicture(encoder.GetPixelFormat(), width, height, index);
    // The copy goes from host to device memory under the id "p1/out", which matches processor p1
    // and the output name makeOutput uses.
    nvcsdk_12_1::VelkNvEncoderCuda::QarnCopyFrame("p1/out", context, picture.data(), 0, input->inputPtr,
                                                  input->pitch, width, height, CU_MEMORYTYPE_HOST,
                                                  CU_MEMORYTYPE_DEVICE, input->bufferFormat,
                                                  input->chromaOffsets, input->numChromaPlanes);
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // A temporary stream is opened in binary mode, replacing any existing file at path. It is
    // closed at the end of the statement.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ProbeResult probe(const std::string& path) {
    ProbeResult result;
    for (const auto& entry :
         testkit::probeEntries(path, {"-show_entries", "stream=codec_name,width,height,field_order",
                                      "-show_entries", "frame=pict_type"})) {
        const std::string& key = entry.first;
        const std::string& value = entry.second;
        if (key == "codec_name") {
            result.codec = value;
        } else if (key == "width") {
            // atoi yields 0 for text that is not a number.
            result.width = std::atoi(value.c_str());
        } else if (key == "height") {
            result.height = std::atoi(value.c_str());
        } else if (key == "field_order") {
            result.fieldOrder = value;
        } else if (key == "pict_type") {
            // One character is appended per pict_type entry, such as "IPB". An empty value is
            // recorded as '?' so the frame count stays right.
            result.pictTypes += value.empty() ? '?' : value[0];
        }
    }
    return result;
}

int64_t softCounter(const char* name) {
    // Returns the soft platform's counter value by name.
    return qarnSoftCounterGet(name);
}
