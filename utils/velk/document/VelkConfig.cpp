/*
 * Turns the configuration text into VelkConfig records, checking every member as it is read.
 * readVelkConfig parses the JSON, then reads the inputs, then the stream processors
 * (readProcessor, which uses readSlate and readOutput), then the muxers (readMuxer, which uses
 * readAudio and velkMuxerFormat). The output ids of all processors go into one shared set, which
 * keeps them unique and lets each muxer check the outputs it names against them. The first failed
 * check throws a ConfigError carrying the member's path, and readVelkConfig turns it into the
 * error line and problem. sameShape compares two read configurations to tell whether a reload only
 * touches encoder settings.
 */
#include "VelkConfig.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

#include "QarnVideoCodec.h"

namespace {

// A failed check: the member's path and what is wrong with it.
class ConfigError : public std::runtime_error {
public:
    // The message is the path and the fault joined by ": ", but the problem's path is left empty
    // for "the document", so a failure of the whole document reports no member path.
    ConfigError(const std::string& path, const std::string& what)
        : std::runtime_error(path + ": " + what), problem{path == "the document" ? "" : path, what} {}
    VelkConfigProblem problem;
};

// Builds the quoted member paths used in messages, e.g. member("\"inputs\"[0]", "url") gives
// "\"inputs\"[0].\"url\"" and member("", "inputs") gives "\"inputs\"".
std::string member(const std::string& path, const char* name) {
    return (path.empty() ? "" : path + ".") + "\"" + name + "\"";
}

// Appends an array index, e.g. element("\"outputs\"", 2) gives "\"outputs\"[2]".
std::string element(const std::string& path, Json::ArrayIndex index) {
    return path + "[" + std::to_string(index) + "]";
}

// Returns the value itself so a check and a read can be chained; the error names the value's own
// path, not a member of it.
const Json::Value& objectAt(const Json::Value& value, const std::string& path) {
    if (!value.isObject()) {
        throw ConfigError(path, "must be an object");
    }
    return value;
}

// An absent optional array comes back as the null value, so loops over it see no elements; a
// present one must be a non-empty array whether or not it is required.
const Json::Value& arrayAt(const Json::Value& parent, const std::string& path, const char* name,
                           bool required) {
    const Json::Value& value = parent[name];
    if (value.isNull() && !required) {
        return value;
    }
    if (value.isNull()) {
        throw ConfigError(member(path, name), "missing");
    }
    if (!value.isArray() || value.empty()) {
        throw ConfigError(member(path, name), "must be a non-empty array");
    }
    return value;
}

// An empty string is refused when present, so an empty result always means an absent optional
// member.
std::string stringAt(const Json::Value& parent, const std::string& path, const char* name, bool required) {
    const Json::Value& value = parent[name];
    if (value.isNull() && !required) {
        return "";
    }
    if (value.isNull()) {
        throw ConfigError(member(path, name), "missing");
    }
    if (!value.isString() || value.asString().empty()) {
        throw ConfigError(member(path, name), "must be a non-empty string");
    }
    return value.asString();
}

// Absent counts as false; anything present must be a JSON boolean.
bool boolAt(const Json::Value& parent, const std::string& path, const char* name) {
    const Json::Value& value = parent[name];
    if (value.isNull()) {
        return false;
    }
    if (!value.isBool()) {
        throw ConfigError(member(path, name), "must be true or false");
    }
    return value.asBool();
}

// Absent gives `fallback` unchecked, so a fallback below `minimum` (the -1 defaults) still passes;
// a present value must be an int of at least `minimum`.
int intAt(const Json::Value& parent, const std::string& path, const char* name, int fallback, int minimum) {
    const Json::Value& value = parent[name];
    if (value.isNull()) {
        return fallback;
    }
    if (!value.isInt() || value.asInt() < minimum) {
        throw ConfigError(member(path, name), "must be an integer of at least " + std::to_string(minimum));
    }
    return value.asInt();
}

// Frame rates: an integer, or a fraction such as 29.97 taken as 30000/1001.
QarnRational frameRateAt(const Json::Value& parent, const std::string& path) {
    // Traces: absent or 0 gives the default rational; 25 gives 25/1; 29.97 scales to 29.99997,
    // within 0.01 of 30, so 30000/1001; 12.5 scales to 12.5125, too far from 13, so 12500/1000.
    const Json::Value& value = parent["framerate"];
    if (value.isNull()) {
        return QarnRational();
    }
    if (!value.isNumeric() || value.asDouble() < 0 || value.asDouble() > 1000) {
        throw ConfigError(member(path, "framerate"), "must be a number from 0 to 1000");
    }
    const double rate = value.asDouble();
    if (rate == 0) {
        return QarnRational();
    }
    if (rate == std::floor(rate)) {
        return QarnRational(static_cast<int32_t>(rate), 1);
    }
    const double ntsc = rate * 1001 / 1000;
    if (std::fabs(ntsc - std::round(ntsc)) < 0.01) {
        return QarnRational(static_cast<int32_t>(std::round(ntsc)) * 1000, 1001);
    }
    return QarnRational(static_cast<int32_t>(std::round(rate * 1000)), 1000);
}

// Every encoder option key an engine looks up, with values that keep the preset's choice.
const char* const kStringOptionKeys[] = {"pixel_format", "tuning_info", "multi_pass", "preset",
                                         "rate_control", "b_ref_mode",  "profile",    "filter"};
// Every key is written into the stream options even when absent: a missing string reads as "" and
// a missing int as 0.
const char* const kIntOptionKeys[] = {"rc_lookahead", "spatial_aq", "temporal_aq", "intra_refresh"};

// `av1` decides whether "av1" is an accepted codec; h264 and hevc always are.
VelkOutputConfig readOutput(const Json::Value& value, const std::string& path, bool av1) {
    objectAt(value, path);
    VelkOutputConfig output;
    output.id = stringAt(value, path, "id", true);
    const std::string codecPath = member(path, "output_codec");
    // Checked here first so that an absent member reports "missing" instead of objectAt's "must be
    // an object".
    if (value["output_codec"].isNull()) {
        throw ConfigError(codecPath, "missing");
    }
    const Json::Value& codec = objectAt(value["output_codec"], codecPath);
    if (stringAt(codec, codecPath, "engine", true) != "nvidia") {
        throw ConfigError(member(codecPath, "engine"), "must be \"nvidia\"");
    }
    output.codec = stringAt(codec, codecPath, "codec", true);
    QarnMediaStream& stream = output.engine.stream;
    stream.mediaType = 0;
    if (output.codec == "h264") {
        stream.video.videoCodec = QarnVideoCodec_H264;
    } else if (output.codec == "hevc") {
        stream.video.videoCodec = QarnVideoCodec_HEVC;
    } else if (output.codec == "av1" && av1) {
        stream.video.videoCodec = QarnVideoCodec_AV1;
    } else {
        throw ConfigError(member(codecPath, "codec"), av1 ? "must be \"h264\", \"hevc\" or \"av1\""
                                                          : "must be \"h264\" or \"hevc\" with this engine");
    }
    output.engine.outputName = output.id;
    // Without "resolution" the width and height are not set here; with it, each defaults to 0.
    if (!codec["resolution"].isNull()) {
        const std::string sizePath = member(codecPath, "resolution");
        const Json::Value& size = objectAt(codec["resolution"], sizePath);
        stream.video.width = intAt(size, sizePath, "width", 0, 0);
        stream.video.height = intAt(size, sizePath, "height", 0, 0);
        // Exactly one of the two being 0 is refused, e.g. 1280 by 0; 0 by 0 keeps the input's
        // size.
        if ((stream.video.width == 0) != (stream.video.height == 0)) {
            throw ConfigError(sizePath,
                              "needs both \"width\" and \"height\" (0 for both keeps the input's size)");
        }
    }
    stream.video.frameRate = frameRateAt(codec, codecPath);
    stream.video.progressive = 1;
    // Bitrate defaults to 0, GOP length to -1 and B-frames to 0; GOP length and B-frames accept -1
    // as their lowest value.
    stream.bitRate = intAt(codec, codecPath, "bitrate", 0, 0);
    stream.video.gopLength = intAt(codec, codecPath, "gop", -1, -1);
    stream.video.maxBFrames = intAt(codec, codecPath, "bframes", 0, -1);
    for (const char* key : kStringOptionKeys) {
        const Json::Value& option = codec[key];
        // A present non-string is refused; an absent one passes and is stored as "".
        if (!option.isNull() && !option.isString()) {
            throw ConfigError(member(codecPath, key), "must be a string");
        }
        stream.options[key] = option.asString();
    }
    for (const char* key : kIntOptionKeys) {
        // Each integer option defaults to 0 and accepts -1 as its lowest value.
        stream.intOptions[key] = intAt(codec, codecPath, key, 0, -1);
    }
    return output;
}

// "slate": {"color": "#RRGGBB"} or {"image": path}, false for none; a live processor has a black one
// unless it says otherwise.
VelkSlateConfig readSlate(const Json::Value& parent, const std::string& path, bool live) {
    VelkSlateConfig slate;
    const Json::Value& value = parent["slate"];
    const std::string slatePath = member(path, "slate");
    // Absent: Color (black, from the zeroed channels) for a live processor, None otherwise. True:
    // always Color. False: falls through to the next check and keeps None.
    if (value.isNull() || (value.isBool() && value.asBool())) {
        slate.kind = live || value.isBool() ? VelkSlateConfig::Color : VelkSlateConfig::None;
        return slate;
    }
    if (value.isBool()) {
        return slate;
    }
    // Exactly one member is allowed, so an object with both "color" and "image", or with any extra
    // member, is refused.
    if (!value.isObject() || value.size() != 1 || (!value.isMember("color") && !value.isMember("image"))) {
        throw ConfigError(slatePath,
                          "must be {\"color\": \"#RRGGBB\"}, {\"image\": a PNG or JPEG file} or false");
    }
    if (value.isMember("image")) {
        slate.kind = VelkSlateConfig::Image;
        slate.image = stringAt(value, slatePath, "image", true);
        return slate;
    }
    const Json::Value& color = value["color"];
    unsigned rgb = 0;
    // Requires seven characters: '#' followed by six hex digits of either case.
    if (!color.isString() || color.asString().size() != 7 || color.asString()[0] != '#' ||
        color.asString().find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos) {
        throw ConfigError(member(slatePath, "color"), "must be \"#RRGGBB\"");
    }
    // E.g. "#FF8000" parses to 0xFF8000: red 255, green 128 (0xFF80 cut to its low byte), blue 0.
    rgb = static_cast<unsigned>(std::stoul(color.asString().substr(1), nullptr, 16));
    slate.kind = VelkSlateConfig::Color;
    slate.red = static_cast<uint8_t>(rgb >> 16);
    slate.green = static_cast<uint8_t>(rgb >> 8);
    slate.blue = static_cast<uint8_t>(rgb);
    return slate;
}

// "audio": true (copied) or {"codec": "aac", "bitrate", "sample_rate", "channels"} (encoded).
void readAudio(const Json::Value& parent, const std::string& path, VelkMuxerConfig& muxer) {
    const Json::Value& value = parent["audio"];
    // Anything that is not an object goes through boolAt, so absent means no audio and only true
    // or false are accepted.
    if (!value.isObject()) {
        muxer.audio = boolAt(parent, path, "audio");
        return;
    }
    const std::string audioPath = member(path, "audio");
    const std::string codec = stringAt(value, audioPath, "codec", false);
    if (!codec.empty() && codec != "aac") {
        throw ConfigError(member(audioPath, "codec"), "must be \"aac\"");
    }
    // An "audio" object always means encoded audio; each absent field keeps the VelkAudioEncoding
    // default.
    muxer.audio = true;
    muxer.encodeAudio = true;
    VelkAudioEncoding& encoding = muxer.audioEncoding;
    encoding.bitrate = intAt(value, audioPath, "bitrate", encoding.bitrate, 8000);
    encoding.sampleRate = intAt(value, audioPath, "sample_rate", encoding.sampleRate, 8000);
    encoding.channels = intAt(value, audioPath, "channels", encoding.channels, 1);
    // intAt only checks minimums, so the upper bounds are checked after it.
    if (encoding.channels > 8) {
        throw ConfigError(member(audioPath, "channels"), "must be an integer from 1 to 8");
    }
    if (encoding.sampleRate > 96000) {
        throw ConfigError(member(audioPath, "sample_rate"), "must be an integer from 8000 to 96000");
    }
}

VelkProcessorConfig readProcessor(const Json::Value& value, const std::string& path,
                                  const std::vector<VelkInputConfig>& inputs, bool av1,
                                  std::set<std::string>& ids) {
    const size_t inputCount = inputs.size();
    objectAt(value, path);
    VelkProcessorConfig processor;
    // The processor's raw JSON is kept so sameShape can compare the members it does not turn into
    // fields.
    processor.document = value;
    const Json::Value& input = value["input"];
    // With two inputs only 0 and 1 pass; negatives and non-integers fail isUInt.
    if (!input.isUInt() || input.asUInt() >= inputCount) {
        throw ConfigError(member(path, "input"), "must be the index of an element of \"inputs\"");
    }
    processor.input = input.asUInt();
    const Json::Value& backups = value["backup_inputs"];
    if (!backups.isNull()) {
        const std::string backupsPath = member(path, "backup_inputs");
        if (!backups.isArray()) {
            throw ConfigError(backupsPath, "must be an array of indices of \"inputs\"");
        }
        for (Json::ArrayIndex i = 0; i < backups.size(); ++i) {
            if (!backups[i].isUInt() || backups[i].asUInt() >= inputCount) {
                throw ConfigError(element(backupsPath, i), "must be the index of an element of \"inputs\"");
            }
            // Recomputed on every pass so that backups accepted so far count too: with input 0,
            // backups [1, 0] fail at element [1], and [1, 1] fail the same way.
            const std::vector<size_t> sources = processor.sources();
            if (std::find(sources.begin(), sources.end(), backups[i].asUInt()) != sources.end()) {
                throw ConfigError(element(backupsPath, i), "names an input this processor already uses");
            }
            processor.backupInputs.push_back(backups[i].asUInt());
        }
    }
    // The switch delay must be at least 1 ms; the return delay may be 0.
    processor.switchAfterMs = intAt(value, path, "switch_after_ms", processor.switchAfterMs, 1);
    processor.returnAfterMs = intAt(value, path, "return_after_ms", processor.returnAfterMs, 0);
    bool live = false;
    for (size_t source : processor.sources()) {
        live = live || inputs[source].realtime || !inputs[source].isFile();
    }
    processor.slate = readSlate(value, path, live);
    processor.deinterlace = stringAt(value, path, "deinterlace", false);
    if (!processor.deinterlace.empty() && processor.deinterlace != "weave" &&
        processor.deinterlace != "bob" && processor.deinterlace != "adaptive") {
        throw ConfigError(member(path, "deinterlace"), "must be \"weave\", \"bob\" or \"adaptive\"");
    }
    const std::string outputsPath = member(path, "outputs");
    const Json::Value& outputs = arrayAt(value, path, "outputs", true);
    for (Json::ArrayIndex i = 0; i < outputs.size(); ++i) {
        VelkOutputConfig output = readOutput(outputs[i], element(outputsPath, i), av1);
        // `ids` is shared across all processors, so a duplicate is caught even when the first use
        // is in another processor.
        if (!ids.insert(output.id).second) {
            throw ConfigError(member(element(outputsPath, i), "id"), "\"" + output.id + "\" is used twice");
        }
        processor.outputs.push_back(output);
    }
    return processor;
}

// Needs `ids` complete, which is why readVelkConfig reads every processor before any muxer.
VelkMuxerConfig readMuxer(const Json::Value& value, const std::string& path,
                          const std::set<std::string>& ids) {
    objectAt(value, path);
    VelkMuxerConfig muxer;
    muxer.url = stringAt(value, path, "url", true);
    if (!value["comment"].isNull() && !value["comment"].isString()) {
        throw ConfigError(member(path, "comment"), "must be a string");
    }
    // An absent comment reads as "".
    muxer.comment = value["comment"].asString();
    muxer.format = stringAt(value, path, "format", false);
    readAudio(value, path, muxer);
    const std::string outputsPath = member(path, "outputs");
    const Json::Value& outputs = arrayAt(value, path, "outputs", true);
    for (Json::ArrayIndex i = 0; i < outputs.size(); ++i) {
        // Only ids collected from the processors are accepted, so every muxer stream maps to an
        // existing output.
        if (!outputs[i].isString() || ids.count(outputs[i].asString()) == 0) {
            throw ConfigError(element(outputsPath, i),
                              "must be the \"id\" of an output of \"stream_processors\"");
        }
        // A muxer has one stream per output: a second one would never be fed, and the muxer,
        // waiting for it, would never start.
        if (std::find(muxer.outputs.begin(), muxer.outputs.end(), outputs[i].asString()) !=
            muxer.outputs.end()) {
            throw ConfigError(element(outputsPath, i), "\"" + outputs[i].asString() + "\" is listed twice");
        }
        muxer.outputs.push_back(outputs[i].asString());
    }
    if (!value["options"].isNull()) {
        const std::string optionsPath = member(path, "options");
        const Json::Value& options = objectAt(value["options"], optionsPath);
        // Numbers are accepted and stored as their string form, so every option value ends up as
        // text.
        for (const std::string& name : options.getMemberNames()) {
            if (!options[name].isString() && !options[name].isNumeric()) {
                throw ConfigError(member(optionsPath, name.c_str()), "must be a string or a number");
            }
            muxer.options[name] = options[name].asString();
        }
    }
    // Checked last, once both "url" and "format" are known; the error names "format" when one was
    // given and "url" otherwise.
    if (velkMuxerFormat(muxer).empty()) {
        throw ConfigError(muxer.format.empty() ? member(path, "url") : member(path, "format"),
                          muxer.format.empty() ? "no muxer known for this URL; name one in \"format\""
                                               : "no muxer of that name");
    }
    return muxer;
}

}  // namespace

bool VelkInputConfig::isFile() const {
    return url.find("://") == std::string::npos || url.rfind("file:", 0) == 0;
}

std::string velkMuxerFormat(const VelkMuxerConfig& muxer) {
    if (!muxer.format.empty()) {
        // An explicit name is accepted only if libavformat knows a muxer by that short name; the
        // URL is then ignored.
        return av_guess_format(muxer.format.c_str(), nullptr, nullptr) != nullptr ? muxer.format : "";
    }
    const std::string& url = muxer.url;
    if (url.rfind("udp://", 0) == 0 || url.rfind("srt://", 0) == 0 || url.rfind("rtp://", 0) == 0) {
        return "mpegts";
    }
    if (url.rfind("rtmp://", 0) == 0 || url.rfind("rtmps://", 0) == 0) {
        return "flv";
    }
    // The size check keeps the compare within the string, so the URL needs at least one character
    // before ".m3u8".
    if (url.size() > 5 && url.compare(url.size() - 5, 5, ".m3u8") == 0) {
        return "hls";
    }
    // Falls back to libavformat's guess from the file name's extension.
    const AVOutputFormat* guessed = av_guess_format(nullptr, url.c_str(), nullptr);
    return guessed != nullptr ? guessed->name : "";
}

std::vector<size_t> VelkProcessorConfig::sources() const {
    std::vector<size_t> all{input};
    all.insert(all.end(), backupInputs.begin(), backupInputs.end());
    return all;
}

// Linear scan that returns the first match; since output ids are unique, at most one processor can
// match.
const VelkProcessorConfig* VelkConfig::processorOf(const std::string& outputId) const {
    for (const VelkProcessorConfig& processor : processors) {
        for (const VelkOutputConfig& output : processor.outputs) {
            if (output.id == outputId) {
                return &processor;
            }
        }
    }
    return nullptr;
}

bool VelkConfig::sameShape(const VelkConfig& other) const {
    // Inputs and muxers are compared as raw JSON, so any change there (even a muxer comment) means
    // a different shape.
    if (document["inputs"] != other.document["inputs"] ||
        document["output_muxers"] != other.document["output_muxers"] ||
        processors.size() != other.processors.size()) {
        return false;
    }
    for (size_t i = 0; i < processors.size(); ++i) {
        const VelkProcessorConfig& mine = processors[i];
        const VelkProcessorConfig& theirs = other.processors[i];
        if (mine.input != theirs.input || mine.outputs.size() != theirs.outputs.size()) {
            return false;
        }
        // Compared as raw JSON, so rewriting a value in another form (e.g. omitting a default)
        // still counts as a change.
        for (const char* name : {"backup_inputs", "switch_after_ms", "return_after_ms", "slate"}) {
            if (mine.document[name] != theirs.document[name]) {
                return false;
            }
        }
        // Outputs are matched by position, so reordering them breaks the shape. Bitrate, GOP,
        // frame rate, options and deinterlace are not compared here.
        for (size_t j = 0; j < mine.outputs.size(); ++j) {
            const QarnMediaStream::Video& a = mine.outputs[j].engine.stream.video;
            const QarnMediaStream::Video& b = theirs.outputs[j].engine.stream.video;
            if (mine.outputs[j].id != theirs.outputs[j].id || a.videoCodec != b.videoCodec ||
                a.width != b.width || a.height != b.height) {
                return false;
            }
        }
    }
    return true;
}

bool readVelkConfig(const std::string& text, bool av1, VelkConfig& config, std::string& error,
                    VelkConfigProblem* problem) {
    Json::Value document;
    {
        Json::CharReaderBuilder builder;
        std::istringstream in(text);
        std::string errors;
        std::string unread;
        // An empty text gets its own message instead of a parser error.
        if (text.empty()) {
            unread = "the supervisor has no configuration for this instance";
        } else if (!Json::parseFromStream(builder, in, &document, &errors)) {
            // Only the first line of the parser's errors is kept, so the error stays one line.
            unread = "not JSON: " + errors.substr(0, errors.find('\n'));
        }
        if (!unread.empty()) {
            error = unread;
            if (problem != nullptr) {
                *problem = VelkConfigProblem{"", unread};
            }
            return false;
        }
    }
    try {
        // Everything is built in a local record, so on any failure the caller's `config` keeps its
        // old content.
        VelkConfig read;
        read.document = document;
        // This path is what makes the problem's path empty for a document that is not an object.
        objectAt(document, "the document");
        const Json::Value& inputs = arrayAt(document, "", "inputs", true);
        for (Json::ArrayIndex i = 0; i < inputs.size(); ++i) {
            const std::string path = element("\"inputs\"", i);
            objectAt(inputs[i], path);
            VelkInputConfig input;
            input.url = stringAt(inputs[i], path, "url", true);
            input.loop = boolAt(inputs[i], path, "loop");
            input.realtime = boolAt(inputs[i], path, "realtime");
            // The timeout must be at least 100 ms and the program at least 1; the defaults (3000
            // and -1) apply only when the member is absent.
            input.timeoutMs = intAt(inputs[i], path, "timeout_ms", input.timeoutMs, 100);
            input.program = intAt(inputs[i], path, "program", input.program, 1);
            read.inputs.push_back(input);
        }
        std::set<std::string> ids;
        const Json::Value& processors = arrayAt(document, "", "stream_processors", true);
        for (Json::ArrayIndex i = 0; i < processors.size(); ++i) {
            read.processors.push_back(
                readProcessor(processors[i], element("\"stream_processors\"", i), read.inputs, av1, ids));
        }
        const Json::Value& muxers = arrayAt(document, "", "output_muxers", true);
        for (Json::ArrayIndex i = 0; i < muxers.size(); ++i) {
            read.muxers.push_back(readMuxer(muxers[i], element("\"output_muxers\"", i), ids));
            // Copied audio cannot follow a switch or a slate: such a muxer encodes (with the defaults).
            VelkMuxerConfig& added = read.muxers.back();
            // outputs is non-empty (arrayAt requires it) and each name is a known id, so the
            // lookup finds the processor owning the first output.
            const VelkProcessorConfig* first = read.processorOf(added.outputs.front());
            // Only the first output's processor is consulted; encodeAudio is forced on with the
            // default encoding left in audioEncoding.
            if (added.audio && first != nullptr && first->switches()) {
                added.encodeAudio = true;
            }
        }
        config = std::move(read);
        return true;
    } catch (const ConfigError& failure) {
        error = failure.what();
        if (problem != nullptr) {
            *problem = failure.problem;
        }
    } catch (const Json::Exception& failure) {
        error = failure.what();
        if (problem != nullptr) {
            *problem = VelkConfigProblem{"", error};
        }
    }
    return false;
}
