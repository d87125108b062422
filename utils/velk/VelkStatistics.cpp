/*
 * Once per tick, samples the attached transcoder's counters into rate meters keyed by counter
 * address and metric. It builds the JSON statistics document from the counters and those rates. It
 * also derives the device load from each output's picture rate and size.
 */
#include "VelkStatistics.h"

#include <cmath>
#include <memory>
#include <sstream>

#include <json/json.h>

VelkStatistics::VelkStatistics(std::string name, const std::atomic<uint64_t>& progress, int64_t startUs)
    : _name(std::move(name)), _progress(progress), _startUs(startUs) {}

void VelkStatistics::attach(const Transcoder* transcoder) {
    _transcoder = transcoder;
    // The meters are keyed by counter address, and a new transcoder's counters may reuse old
    // addresses, so the old samples are cleared.
    _meters.clear();
}

void VelkStatistics::tick(int64_t nowUs) {
    if (_transcoder == nullptr) {
        return;
    }
    for (const auto& input : _transcoder->inputCounters()) {
        // `operator[]` creates a meter with the default two-second window.
        _meters[{input.get(), "bytes"}].sample(nowUs, input->bytes);
    }
    for (const auto& output : _transcoder->outputCounters()) {
        _meters[{output.get(), "bytes"}].sample(nowUs, output->bytes);
        _meters[{output.get(), "frames"}].sample(nowUs, output->frames);
        // The GPU load follows a longer window: encoders deliver in bursts, the router wants a level.
        // It starts with the first picture, so that the start-up does not count as a slow rate.
        if (output->frames > 0) {
            // `emplace` leaves an existing meter untouched, so the eight-second window is set only
            // when the first picture arrives.
            _meters.emplace(std::make_pair(output.get(), std::string("load")), RateMeter(8000000))
                .first->second.sample(nowUs, output->frames);
        }
    }
    for (const auto& muxer : _transcoder->muxerCounters()) {
        _meters[{muxer.get(), "bytes"}].sample(nowUs, muxer->bytes);
    }
}

double VelkStatistics::rate(const void* counter, const char* what) const {
    const auto found = _meters.find({counter, what});
    // A counter or metric with no meter yet reports a rate of 0.
    return found == _meters.end() ? 0 : found->second.perSecond();
}

std::string VelkStatistics::document(int reloads, int64_t nowUs) const {
    Json::Value root(Json::objectValue);
    root["name_id"] = _name;
    root["reloads"] = reloads;
    root["config_error"] = _configError;
    // Uptime in whole seconds, truncated.
    root["uptime"] = static_cast<Json::Int64>((nowUs - _startUs) / 1000000);
    root["progress"] = static_cast<Json::UInt64>(_progress.load());
    Json::Value& inputs = root["inputs"] = Json::Value(Json::arrayValue);
    Json::Value& outputs = root["outputs"] = Json::Value(Json::arrayValue);
    Json::Value& muxers = root["muxers"] = Json::Value(Json::arrayValue);
    Json::Value& processors = root["processors"] = Json::Value(Json::arrayValue);
    if (_transcoder != nullptr) {
        for (const auto& input : _transcoder->inputCounters()) {
            Json::Value entry;
            entry["url"] = input->url;
            entry["state"] = input->stateName();
            // Bytes per second times 8 gives bits per second, rounded.
            entry["bitrate"] = static_cast<Json::UInt64>(std::llround(rate(input.get(), "bytes") * 8));
            entry["packets"] = static_cast<Json::UInt64>(input->packets.load());
            entry["errors"] = static_cast<Json::UInt64>(input->errors.load());
            entry["reconnects"] = static_cast<Json::UInt64>(input->reconnects.load());
            inputs.append(entry);
        }
        for (const auto& output : _transcoder->outputCounters()) {
            Json::Value entry;
            entry["id"] = output->id;
            entry["codec"] = output->codec;
            entry["width"] = output->width.load();
            entry["height"] = output->height.load();
            entry["frames"] = static_cast<Json::UInt64>(output->frames.load());
            // Rounded to two decimals, e.g. 24.987 becomes 24.99.
            entry["fps"] = std::round(rate(output.get(), "frames") * 100) / 100;
            entry["bitrate"] = static_cast<Json::UInt64>(std::llround(rate(output.get(), "bytes") * 8));
            entry["dropped"] = static_cast<Json::UInt64>(output->dropped.load());
            outputs.append(entry);
        }
        for (const auto& processor : _transcoder->processorCounters()) {
            Json::Value entry;
            entry["id"] = processor->id;
            entry["on_air"] = processor->onAir.load();
            entry["switches"] = static_cast<Json::UInt64>(processor->switches.load());
            processors.append(entry);
        }
        for (const auto& muxer : _transcoder->muxerCounters()) {
            Json::Value entry;
            entry["url"] = muxer->url;
            entry["bytes"] = static_cast<Json::UInt64>(muxer->bytes.load());
            entry["bitrate"] = static_cast<Json::UInt64>(std::llround(rate(muxer.get(), "bytes") * 8));
            entry["errors"] = static_cast<Json::UInt64>(muxer->errors.load());
            entry["dropped"] = static_cast<Json::UInt64>(muxer->dropped.load());
            // With no drop yet (kNone), the reason is an empty string.
            entry["drop_reason"] = MuxerCounters::dropName(muxer->lastDrop.load());
            muxers.append(entry);
        }
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "\t";
    // Doubles are written with two decimals.
    builder["precision"] = 2;
    builder["precisionType"] = "decimal";
    return Json::writeString(builder, root);
}

// The load is the sum over outputs of fps × width × height. For example, one 1920×1080 output at
// 25 pictures a second gives 51,840,000. It is false unless every output is running.
bool VelkStatistics::deviceLoad(uint64_t& load) const {
    if (_transcoder == nullptr || _transcoder->outputCounters().empty()) {
        return false;
    }
    double pixels = 0;
    for (const auto& output : _transcoder->outputCounters()) {
        const auto meter = _meters.find({output.get(), "load"});
        // Running: every output has delivered pictures for two seconds.
        if (meter == _meters.end() || meter->second.span() < 2000000) {
            return false;
        }
        const double fps = meter->second.perSecond();
        if (fps <= 0) {
            return false;
        }
        pixels += fps * output->width.load() * output->height.load();
    }
    load = static_cast<uint64_t>(std::llround(pixels));
    return true;
}
