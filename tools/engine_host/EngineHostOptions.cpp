/*
 * Parses the harness's command line with getopt_long into EngineHostOptions, using long options
 * only. Options before the first --output fill harness-wide fields. Options from --codec on go to
 * the most recent output. --opt and --int-opt values are held per output until the whole line is
 * read, then laid over the pre-filled encoder keys. parseEngineHostOptions must finish before
 * engineHostOutputExtension is used for output file names, and engineHostUsage documents the same
 * options.
 */
#include "EngineHostOptions.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "QarnVideoCodec.h"

namespace {

// The ids start at 1000 so they can never equal getopt_long's '?' or ':' returns, which are
// checked first. Their order must match kLongOptions row for row, because an error message names
// an option as kLongOptions[id - kPlugin]. Every id from kCodec on needs an existing output, so
// output options must stay after kCodec and harness options before it.
enum OptionId {
    kPlugin = 1000,
    kInput,
    kPciBusId,
    kDeinterlace,
    kProcessorId,
    kOutDir,
    kMediaType,
    kMaxPackets,
    kKeepMissingPts,
    kNoDefaultOptions,
    kHelp,
    kOutput,
    kCodec,
    kSize,
    kFps,
    kBitrate,
    kAvgBitrate,
    kMaxBitrate,
    kGop,
    kBframes,
    kProgressive,
    kSar,
    kDar,
    kSuppressParamSets,
    kOpt,
    kIntOpt,
};

// Each row's last field is the value getopt_long returns for that option. The all-null row ends
// the table, as getopt_long requires.
const struct option kLongOptions[] = {
    {"plugin", required_argument, nullptr, kPlugin},
    {"input", required_argument, nullptr, kInput},
    {"pci-bus-id", required_argument, nullptr, kPciBusId},
    {"deinterlace", required_argument, nullptr, kDeinterlace},
    {"processor-id", required_argument, nullptr, kProcessorId},
    {"out-dir", required_argument, nullptr, kOutDir},
    {"media-type", required_argument, nullptr, kMediaType},
    {"max-packets", required_argument, nullptr, kMaxPackets},
    {"keep-missing-pts", no_argument, nullptr, kKeepMissingPts},
    {"no-default-options", no_argument, nullptr, kNoDefaultOptions},
    {"help", no_argument, nullptr, kHelp},
    {"output", required_argument, nullptr, kOutput},
    {"codec", required_argument, nullptr, kCodec},
    {"size", required_argument, nullptr, kSize},
    {"fps", required_argument, nullptr, kFps},
    {"bitrate", required_argument, nullptr, kBitrate},
    {"avg-bitrate", required_argument, nullptr, kAvgBitrate},
    {"max-bitrate", required_argument, nullptr, kMaxBitrate},
    {"gop", required_argument, nullptr, kGop},
    {"bframes", required_argument, nullptr, kBframes},
    {"progressive", required_argument, nullptr, kProgressive},
    {"sar", required_argument, nullptr, kSar},
    {"dar", required_argument, nullptr, kDar},
    {"suppress-param-sets", no_argument, nullptr, kSuppressParamSets},
    {"opt", required_argument, nullptr, kOpt},
    {"int-opt", required_argument, nullptr, kIntOpt},
    {nullptr, 0, nullptr, 0},
};

// Every key an engine looks up as mandatory, with values that keep the encoder preset's choice.
const char* const kStringOptionKeys[] = {"pixel_format", "tuning_info", "multi_pass", "preset",
                                         "rate_control", "b_ref_mode",  "profile",    "filter"};
// These keys are set to 0 unless --no-default-options is given. A later --int-opt with the same
// key replaces the 0.
const char* const kIntOptionKeys[] = {"rc_lookahead", "spatial_aq", "temporal_aq", "intra_refresh"};

// Accepts only a whole base-10 number within [minimum, maximum]. For example, "12x" fails because
// strtoll stops at 'x', and a number past the long long range fails through ERANGE in errno.
// `value` is written only on success.
bool parseInt(const std::string& text, long long minimum, long long maximum, long long& value) {
    if (text.empty()) {
        return false;
    }
    // strtoll reports overflow only through errno, so errno must be cleared before the call.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < minimum || parsed > maximum) {
        return false;
    }
    value = parsed;
    return true;
}

// Narrows through the 64-bit parser so that a number such as "3000000000" is rejected rather than
// wrapped into an int.
bool parseInt32(const std::string& text, int& value) {
    long long parsed = 0;
    if (!parseInt(text, INT32_MIN, INT32_MAX, parsed)) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

// "A<sep>B" into two 32-bit integers; with `optionalSecond`, a lone "A" gives A/1.
bool parsePair(const std::string& text, char separator, bool optionalSecond, int& first, int& second) {
    // Splits at the first separator. "1920x1080" gives 1920 and 1080. "1920x" fails because the
    // empty second part is not a number.
    const size_t at = text.find(separator);
    if (at == std::string::npos) {
        if (!optionalSecond) {
            return false;
        }
        // The second value is 1 even when the first part then fails to parse; for example, "30"
        // gives 30/1.
        second = 1;
        return parseInt32(text, first);
    }
    return parseInt32(text.substr(0, at), first) && parseInt32(text.substr(at + 1), second);
}

// Known names are tried first, so "hevc" gives QarnVideoCodec_HEVC. Anything else must be a plain
// integer, so "7" gives codec 7.
bool parseCodec(const std::string& text, int& codec) {
    static const std::map<std::string, int> kNames = {
        {"mpeg1", QarnVideoCodec_MPEG1}, {"mpeg2", QarnVideoCodec_MPEG2}, {"mpeg4", QarnVideoCodec_MPEG4},
        {"h264", QarnVideoCodec_H264},   {"hevc", QarnVideoCodec_HEVC},   {"vc1", QarnVideoCodec_VC1},
        {"jpeg", QarnVideoCodec_JPEG},   {"vp8", QarnVideoCodec_VP8},     {"vp9", QarnVideoCodec_VP9},
        {"av1", QarnVideoCodec_AV1},
    };
    const auto found = kNames.find(text);
    if (found != kNames.end()) {
        codec = found->second;
        return true;
    }
    return parseInt32(text, codec);
}

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". An empty key ("=x") is
// rejected, but an empty value ("k=") is allowed.
bool splitKeyValue(const std::string& text, std::string& key, std::string& value) {
    const size_t at = text.find('=');
    if (at == std::string::npos || at == 0) {
        return false;
    }
    key = text.substr(0, at);
    value = text.substr(at + 1);
    return true;
}

// Output names become file names: keep them inside the output folder.
bool validOutputName(const std::string& name) {
    // Rejecting every '/' keeps names such as "../x" or "a/b" from reaching outside outputDir.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// Fills `options` in one pass over argv, then checks the required options, then builds each
// output's encoder option maps. It stops at the first bad option, with `error` naming it.
bool parseEngineHostOptions(int argc, char** argv, EngineHostOptions& options, std::string& error) {
    // Resetting optind lets getopt_long scan argv from the start even if it was used before.
    // opterr = 0 keeps getopt from printing its own messages, so `error` alone describes the
    // problem.
    optind = 1;
    opterr = 0;
    // Options given after --output belong to that output; the rest are collected and applied later
    // so that --no-default-options may come anywhere.
    std::vector<std::map<std::string, std::string>> stringOptions;
    // Both vectors get one entry per --output, so index i matches options.outputs[i]. They are
    // merged only after the loop, once defaultOptions is final.
    std::vector<std::map<std::string, int>> intOptions;
    int id = 0;
    while ((id = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1) {
        // Options without a value leave optarg null; they get an empty string here so the error
        // text can still be built.
        const std::string argument = optarg != nullptr ? optarg : "";
        if (id == '?' || id == ':') {
            // getopt_long has already moved optind past the offending word, so argv[optind - 1] is
            // the word it rejected.
            error = std::string("unknown option or missing value: ") + argv[optind - 1];
            return false;
        }
        // This guard lets the cases below use output, video and the back() of both option vectors
        // without null checks.
        if (id >= kCodec && options.outputs.empty()) {
            error = std::string("--") + kLongOptions[id - kPlugin].name + " must follow --output";
            return false;
        }
        VelkProcessorOutput* output = options.outputs.empty() ? nullptr : &options.outputs.back();
        QarnMediaStream::Video* video = output != nullptr ? &output->stream.video : nullptr;
        bool ok = true;
        switch (id) {
            case kPlugin:
                options.pluginPath = argument;
                break;
            case kInput:
                options.inputPath = argument;
                break;
            case kPciBusId:
                options.pciBusId = argument;
                break;
            case kDeinterlace:
                options.deinterlaceMode = argument;
                break;
            case kProcessorId:
                options.processorId = argument;
                break;
            case kOutDir:
                options.outputDir = argument;
                break;
            case kMediaType:
                ok = parseInt32(argument, options.mediaTypeOverride);
                break;
            case kMaxPackets:
                // Zero is accepted and means no packet is pushed. The default of -1 (no limit) can
                // only come from not giving the option.
                ok = parseInt(argument, 0, LLONG_MAX, options.maxPackets);
                break;
            case kKeepMissingPts:
                options.synthesizeTimestamps = false;
                break;
            case kNoDefaultOptions:
                options.defaultOptions = false;
                break;
            case kHelp:
                options.help = true;
                break;
            case kOutput: {
                // The output is still added when the name is invalid, but the false ok ends the
                // parse just below.
                ok = validOutputName(argument);
                VelkProcessorOutput added;
                added.outputName = argument;
                // A new output starts as media type 0 with H.264, which is the codec the usage
                // text lists as default.
                added.stream.mediaType = 0;
                added.stream.video.videoCodec = QarnVideoCodec_H264;
                options.outputs.push_back(added);
                stringOptions.emplace_back();
                intOptions.emplace_back();
                break;
            }
            case kCodec:
                ok = parseCodec(argument, video->videoCodec);
                break;
            case kSize:
                // Negative sizes are refused, while 0x0 passes; the usage text describes 0x0 as
                // "the decoded size".
                ok = parsePair(argument, 'x', false, video->width, video->height) && video->width >= 0 &&
                     video->height >= 0;
                break;
            case kFps:
                ok = parsePair(argument, '/', true, video->frameRate.num, video->frameRate.den);
                break;
            case kBitrate:
                ok = parseInt32(argument, output->stream.bitRate);
                break;
            case kAvgBitrate:
                ok = parseInt32(argument, output->stream.averageBitRate);
                break;
            case kMaxBitrate:
                ok = parseInt32(argument, output->stream.maxBitRate);
                break;
            case kGop:
                ok = parseInt32(argument, video->gopLength);
                break;
            case kBframes:
                ok = parseInt32(argument, video->maxBFrames);
                break;
            case kProgressive:
                ok = parseInt32(argument, video->progressive);
                break;
            case kSar:
                ok = parsePair(argument, ':', false, video->sampleAspectRatio.num,
                               video->sampleAspectRatio.den);
                break;
            case kDar:
                ok = parsePair(argument, ':', false, video->displayAspectRatio.num,
                               video->displayAspectRatio.den);
                break;
            case kSuppressParamSets:
                video->suppressParameterSets = 1;
                break;
            case kOpt: {
                std::string key;
                std::string value;
                ok = splitKeyValue(argument, key, value);
                if (ok) {
                    // A repeated key keeps its last value.
                    stringOptions.back()[key] = value;
                }
                break;
            }
            case kIntOpt: {
                std::string key;
                std::string value;
                int number = 0;
                ok = splitKeyValue(argument, key, value) && parseInt32(value, number);
                if (ok) {
                    intOptions.back()[key] = number;
                }
                break;
            }
            default:
                ok = false;
                break;
        }
        if (!ok) {
            error = std::string("invalid value for --") + kLongOptions[id - kPlugin].name + ": \"" +
                    argument + "\"";
            return false;
        }
    }
    // Any word getopt_long did not consume as an option or value is a stray positional argument.
    if (optind < argc) {
        error = std::string("unexpected argument: ") + argv[optind];
        return false;
    }
    // --help returns before the required-option check, so "--help" alone succeeds.
    if (options.help) {
        return true;
    }
    if (options.pluginPath.empty() || options.inputPath.empty()) {
        error = "--plugin and --input are required";
        return false;
    }
    for (size_t i = 0; i < options.outputs.size(); ++i) {
        QarnMediaStream& stream = options.outputs[i].stream;
        // Defaults are written first and the user's pairs afterwards, so --opt preset=p4 replaces
        // the pre-filled "" for that output.
        if (options.defaultOptions) {
            for (const char* key : kStringOptionKeys) {
                stream.options[key] = "";
            }
            for (const char* key : kIntOptionKeys) {
                stream.intOptions[key] = 0;
            }
        }
        for (const auto& entry : stringOptions[i]) {
            stream.options[entry.first] = entry.second;
        }
        for (const auto& entry : intOptions[i]) {
            stream.intOptions[entry.first] = entry.second;
        }
    }
    return true;
}

// Only H.264, HEVC and AV1 get specific extensions. Every other codec number, including ones
// parseCodec takes as plain integers, writes a ".bin" file.
const char* engineHostOutputExtension(int videoCodec) {
    switch (videoCodec) {
        case QarnVideoCodec_H264:
            return "h264";
        case QarnVideoCodec_HEVC:
            return "hevc";
        case QarnVideoCodec_AV1:
            return "ivf";
        default:
            return "bin";
    }
}

const char* engineHostUsage() {
    return "usage: engine_host --plugin PATH --input FILE [options] [--output NAME [output options]]...\n"
           "  --plugin PATH            engine plug-in to load (dlopen)\n"
           "  --input FILE             input file, demuxed with libavformat\n"
           "  --pci-bus-id ID          card for the engine (default: empty, the first card)\n"
           "  --deinterlace MODE       weave, bob, adaptive (default: empty, not set)\n"
           "  --processor-id ID        processor id of the chain (default: engine_host)\n"
           "  --out-dir DIR            where NAME.<ext> and NAME.csv are written (default: .)\n"
           "  --media-type N           replace the input stream's media type (0 video)\n"
           "  --max-packets N          push at most N input packets\n"
           "  --keep-missing-pts       push packets without time stamp as they are\n"
           "  --no-default-options     do not pre-fill the encoder option keys\n"
           "output options (apply to the last --output):\n"
           "  --codec C                h264, hevc, av1, ... or a number (default: h264)\n"
           "  --size WxH               encoded size (default: 0x0, the decoded size)\n"
           "  --fps N[/D]              frame rate (default: 0/0, the input's)\n"
           "  --bitrate N  --avg-bitrate N  --max-bitrate N\n"
           "  --gop N  --bframes N  --progressive N\n"
           "  --sar N:D  --dar N:D     sample and display aspect ratio\n"
           "  --suppress-param-sets    no in-band parameter sets\n"
           "  --opt KEY=VALUE          string encoder option (repeatable)\n"
           "  --int-opt KEY=N          integer encoder option (repeatable)\n";
}
