// The channels in "/metrics": what each instance's process reported in the
// latest statistics round (its progress, and per output, input, muxer and
// stream processor its figures), never asked for here. Labels name outputs by
// their "id", processors by theirs, inputs and muxers by their index: URLs
// may carry credentials and stay out of the metrics.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "web/PrometheusText.h"

struct ChannelReport {
    std::string name;
    Json::Value statistics;  // the instance's own statistics: an object, or null when it did not answer
    Json::Value config;      // its "velk_config" as stored (null when unknown): frame rates, preferred inputs
};

// Writes every channel family, with their HELP and TYPE lines even without samples.
void writeChannelMetrics(PrometheusText& out, const std::vector<ChannelReport>& reports);

// "preferred", "backup" or "slate" for a processor's "on_air" input index
// (-1: the slate), given its configuration ("input", "backup_inputs");
// "" when the configuration does not tell.
std::string onAirSource(const Json::Value& processorConfig, int onAir);
