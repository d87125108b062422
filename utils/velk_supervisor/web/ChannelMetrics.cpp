/*
 * Turns the statistics and configuration of each instance into Prometheus text. The families are
 * written in a fixed order: answered, progress, output figures, target frame rate, input state,
 * input figures, muxer figures and then the three on-air families. Each family writes its HELP and
 * TYPE once, followed by a sample for every report that has a value. Statistics that are missing
 * or have the wrong type produce no sample rather than an error, because every list is read
 * through arrayAt and every value through numberAt.
 */
#include "web/ChannelMetrics.h"

#include <algorithm>

namespace {

typedef PrometheusText::Labels Labels;

// The known input states are always listed, so the state gauge also shows 0 for each state the
// input is not in.
const char* const kInputStates[] = {"connecting", "connected", "standby", "reconnecting", "ended"};
const char* const kSources[] = {"preferred", "backup", "slate"};

// An output label is a string id as it stands, an integral id in decimal, or otherwise the
// element's position.
std::string labelOf(const Json::Value& id, Json::ArrayIndex index) {
    if (id.isString()) {
        return id.asString();
    }
    if (id.isIntegral()) {
        return std::to_string(id.asInt64());
    }
    return std::to_string(index);
}

// A figure's value, or false when the member is not a number.
bool numberAt(const Json::Value& object, const char* member, double& value) {
    const Json::Value& v = object[member];
    // Booleans are refused, so true is never exported as 1.
    if (!v.isNumeric() || v.isBool()) {
        return false;
    }
    value = v.asDouble();
    return true;
}

const Json::Value& arrayAt(const Json::Value& object, const char* member) {
    // A single static empty array stands in for a missing or non-array member, so callers can loop
    // without checks; the reference stays valid for the life of the program.
    static const Json::Value empty(Json::arrayValue);
    return object.isObject() && object[member].isArray() ? object[member] : empty;
}

// The configured frame rate of the output with this id (0: follows its source, or unknown).
double configuredFrameRate(const Json::Value& config, const std::string& id) {
    for (const Json::Value& processor : arrayAt(config, "stream_processors")) {
        for (const Json::Value& output : arrayAt(processor, "outputs")) {
            // Only string ids can match. The first matching output across all processors wins, and
            // a frame rate that is not a number gives 0.
            if (output.isObject() && output["id"].isString() && output["id"].asString() == id) {
                const Json::Value& codec = output["output_codec"];
                if (codec.isObject() && codec["framerate"].isNumeric() && !codec["framerate"].isBool()) {
                    return codec["framerate"].asDouble();
                }
                return 0;
            }
        }
    }
    return 0;
}

// One family: HELP, TYPE and a sample per element of `member` of every report.
struct Figure {
    const char* family;
    const char* type;
    const char* help;
    const char* member;  // the figure in each element
};

void writeFigures(PrometheusText& out, const std::vector<ChannelReport>& reports, const char* list,
                  const char* labelName, const Figure* figures, size_t count) {
    for (size_t f = 0; f < count; ++f) {
        const Figure& figure = figures[f];
        // The HELP and TYPE lines come once per family, before any sample, and are written even
        // when no report has a value.
        out.family(figure.family, figure.type, figure.help);
        for (const ChannelReport& report : reports) {
            const Json::Value& elements = arrayAt(report.statistics, list);
            for (Json::ArrayIndex i = 0; i < elements.size(); ++i) {
                double value;
                // Elements that are not objects, or that lack the figure as a number, produce no
                // sample.
                if (!elements[i].isObject() || !numberAt(elements[i], figure.member, value)) {
                    continue;
                }
                // Outputs are labelled by their id; inputs and muxers by their position in the
                // list.
                const std::string label =
                    std::string(labelName) == "output" ? labelOf(elements[i]["id"], i) : std::to_string(i);
                out.sample(figure.family, {{"name", report.name}, {labelName, label}}, value);
            }
        }
    }
}

const Figure kOutputFigures[] = {
    {"velk_output_frames_per_second", "gauge", "Pictures per second the output delivered lately.", "fps"},
    {"velk_output_bitrate_bits_per_second", "gauge", "Bits per second the output delivered lately.",
     "bitrate"},
    {"velk_output_encoded_pictures_total", "counter",
     "Pictures the output delivered since its process started.", "frames"},
    {"velk_output_dropped_packets_total", "counter",
     "Packets of the output dropped since its process started.", "dropped"},
};

const Figure kInputFigures[] = {
    {"velk_input_bitrate_bits_per_second", "gauge", "Bits per second read from the input lately.", "bitrate"},
    {"velk_input_packets_total", "counter", "Packets read from the input since its process started.",
     "packets"},
    {"velk_input_reconnects_total", "counter", "Times the input was opened again since its process started.",
     "reconnects"},
    {"velk_input_errors_total", "counter", "Read errors of the input since its process started.", "errors"},
};

const Figure kMuxerFigures[] = {
    {"velk_muxer_bytes_total", "counter", "Bytes the muxer wrote since its process started.", "bytes"},
    {"velk_muxer_bitrate_bits_per_second", "gauge", "Bits per second the muxer wrote lately.", "bitrate"},
    {"velk_muxer_errors_total", "counter", "Write errors of the muxer since its process started.", "errors"},
};

}  // namespace

std::string onAirSource(const Json::Value& processorConfig, int onAir) {
    // A negative index means the slate, whatever the configuration says. Otherwise the configured
    // input decides: the same index is preferred, and any other index is a backup.
    if (onAir < 0) {
        return "slate";
    }
    // Without a configured unsigned input the source is unknown, and the caller then writes no
    // source samples for that processor.
    if (!processorConfig.isObject() || !processorConfig["input"].isUInt()) {
        return std::string();
    }
    return static_cast<int>(processorConfig["input"].asUInt()) == onAir ? "preferred" : "backup";
}

void writeChannelMetrics(PrometheusText& out, const std::vector<ChannelReport>& reports) {
    out.family("velk_instance_statistics_answered", "gauge",
               "1 when the instance answered the latest statistics round, 0 when it did not.");
    for (const ChannelReport& report : reports) {
        // An instance whose statistics are not an object gets 0 here and no other sample, since
        // arrayAt then yields nothing for it.
        out.sample("velk_instance_statistics_answered", {{"name", report.name}},
                   report.statistics.isObject() ? 1 : 0);
    }
    out.family("velk_instance_progress_total", "counter",
               "Pictures the instance encoded since its process started (its statistics' progress).");
    for (const ChannelReport& report : reports) {
        double value;
        if (report.statistics.isObject() && numberAt(report.statistics, "progress", value)) {
            out.sample("velk_instance_progress_total", {{"name", report.name}}, value);
        }
    }

    writeFigures(out, reports, "outputs", "output", kOutputFigures,
                 sizeof kOutputFigures / sizeof *kOutputFigures);
    out.family(
        "velk_output_target_frames_per_second", "gauge",
        "The output's frame rate: as the instance reports it, else as configured; absent when it follows "
        "its source and the instance does not tell.");
    for (const ChannelReport& report : reports) {
        const Json::Value& outputs = arrayAt(report.statistics, "outputs");
        for (Json::ArrayIndex i = 0; i < outputs.size(); ++i) {
            if (!outputs[i].isObject()) {
                continue;
            }
            const std::string id = labelOf(outputs[i]["id"], i);
            double rate = 0;
            // A missing rate, or one of 0 or less, falls back to the configuration. Example:
            // reported 0 with configured 50 exports 50; when neither is positive, no sample is
            // written.
            if (!numberAt(outputs[i], "framerate", rate) || rate <= 0) {
                rate = configuredFrameRate(report.config, id);
            }
            if (rate > 0) {
                out.sample("velk_output_target_frames_per_second", {{"name", report.name}, {"output", id}},
                           rate);
            }
        }
    }

    out.family("velk_input_state", "gauge", "1 for the input's current state, 0 for the others.");
    for (const ChannelReport& report : reports) {
        const Json::Value& inputs = arrayAt(report.statistics, "inputs");
        for (Json::ArrayIndex i = 0; i < inputs.size(); ++i) {
            if (!inputs[i].isObject() || !inputs[i]["state"].isString()) {
                continue;
            }
            const std::string state = inputs[i]["state"].asString();
            // An unknown state is appended so that exactly one sample is 1: a state "paused"
            // yields six samples, with only paused at 1.
            std::vector<std::string> states(std::begin(kInputStates), std::end(kInputStates));
            if (std::find(states.begin(), states.end(), state) == states.end()) {
                states.push_back(state);
            }
            for (const std::string& s : states) {
                out.sample("velk_input_state",
                           {{"name", report.name}, {"input", std::to_string(i)}, {"state", s}},
                           s == state ? 1 : 0);
            }
        }
    }
    writeFigures(out, reports, "inputs", "input", kInputFigures,
                 sizeof kInputFigures / sizeof *kInputFigures);
    writeFigures(out, reports, "muxers", "muxer", kMuxerFigures,
                 sizeof kMuxerFigures / sizeof *kMuxerFigures);

    struct OnAir {
        const ChannelReport* report;
        std::string processor;
        int input;
        std::string source;
        double switches;
        bool hasSwitches;
    };
    std::vector<OnAir> onAir;
    for (const ChannelReport& report : reports) {
        const Json::Value& processors = arrayAt(report.statistics, "processors");
        const Json::Value& configured = arrayAt(report.config, "stream_processors");
        for (Json::ArrayIndex i = 0; i < processors.size(); ++i) {
            const Json::Value& p = processors[i];
            // Processors without an integer on_air are left out of all three families below.
            if (!p.isObject() || !p["on_air"].isInt()) {
                continue;
            }
            OnAir entry{&report, labelOf(p["id"], i), p["on_air"].asInt(), std::string(), 0, false};
            // The configuration is matched by position, not by id. Without a configured element,
            // the source is empty unless the processor shows its slate.
            entry.source = onAirSource(i < configured.size() ? configured[i] : Json::Value(), entry.input);
            entry.hasSwitches = numberAt(p, "switches", entry.switches);
            onAir.push_back(entry);
        }
    }
    // The entries were collected once above, so each of the three families below can write all of
    // its samples together.
    out.family("velk_processor_on_air_input", "gauge",
               "Index of the input a stream processor has on air; -1 while it shows its slate.");
    for (const OnAir& p : onAir) {
        out.sample("velk_processor_on_air_input", {{"name", p.report->name}, {"processor", p.processor}},
                   p.input);
    }
    out.family(
        "velk_processor_on_air_source", "gauge",
        "1 for what a stream processor has on air (its preferred input, a backup or the slate), 0 for the "
        "others.");
    for (const OnAir& p : onAir) {
        // An unknown source writes no samples at all rather than three zeros.
        if (p.source.empty()) {
            continue;
        }
        for (const char* source : kSources) {
            out.sample("velk_processor_on_air_source",
                       {{"name", p.report->name}, {"processor", p.processor}, {"source", source}},
                       p.source == source ? 1 : 0);
        }
    }
    out.family("velk_processor_switches_total", "counter",
               "Times a stream processor put another source on air since its process started.");
    for (const OnAir& p : onAir) {
        // Processors that do not report a numeric switches count get no sample in this family.
        if (p.hasSwitches) {
            out.sample("velk_processor_switches_total",
                       {{"name", p.report->name}, {"processor", p.processor}}, p.switches);
        }
    }
}
