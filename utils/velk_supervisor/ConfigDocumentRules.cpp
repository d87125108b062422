/*
 * Checks a configuration document before it is stored. An object root is the single instance's
 * velk document. An array root is checked instance by instance, in order: name, then
 * stall_timeout, then the instance settings and, for instances that run velk, their "velk_config"
 * member. The first problem found comes back as text with its JSON path; an empty string means the
 * document may be stored.
 */
#include "ConfigDocumentRules.h"

#include <qarn/QarnJson.h>

#include <memory>
#include <set>

#include "VelkConfig.h"
#include "process/InstanceNames.h"
#include "process/InstanceSettings.h"

namespace {

// Builds a JSON path. For example, joined("[2]", "\"velk_config\"") gives [2]."velk_config",
// joined("", "x") gives x, and two empty parts name "the document".
std::string joined(const std::string& path, const std::string& member) {
    if (path.empty() || member.empty()) {
        return path.empty() && member.empty() ? "the document" : path + member;
    }
    return path + "." + member;
}

// What `velk` would say of `document`, the text it would be handed, with the path from `path`.
std::string velkRefusal(const Json::Value& document, bool av1, const std::string& path) {
    VelkConfig config;
    std::string error;
    VelkConfigProblem problem;
    if (readVelkConfig(qarnToString(document), av1, config, error, &problem)) {
        return std::string();
    }
    return joined(path, problem.path) + ": " + problem.what;
}

std::string instanceRefusal(const Json::Value& instance, const std::string& path) {
    InstanceSettings settings;
    try {
        settings = readInstanceSettings(instance);
    } catch (const InstanceSettingError& e) {
        return joined(path, e.path()) + ": " + e.problem();
    }
    if (!runsVelk(settings.program)) {
        return std::string();  // another program's document is its own business
    }
    // The velk document is the instance's "velk_config" member, so a problem reads as, for
    // example, [0]."velk_config".<member>: <reason>.
    return velkRefusal(instance["velk_config"], velkEncodesAv1(instance), joined(path, "\"velk_config\""));
}

}  // namespace

namespace ConfigDocumentRules {

namespace {

// Seconds, a whole number from 0 (off) to one day.
std::string stallTimeoutProblem(const Json::Value& instance, const std::string& name) {
    const Json::Value& value = instance["stall_timeout"];
    // An absent member is accepted, but an explicit null is present and fails the isUInt check
    // below.
    if (value.isNull() && !instance.isMember("stall_timeout")) {
        return std::string();
    }
    if (!value.isUInt() || value.asUInt() > kMaxStallTimeoutSeconds) {
        return "Instance \"" + name + "\": \"stall_timeout\" must be a whole number of seconds from 0 to " +
               std::to_string(kMaxStallTimeoutSeconds);
    }
    return std::string();
}

}  // namespace

bool parse(const std::string& text, Json::Value& out, std::string& error) {
    Json::CharReaderBuilder builder;
    // Comments are kept, and failIfExtra refuses anything but blanks and comments after the value,
    // so two documents in one text are refused.
    builder["collectComments"] = true;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &error);
    } catch (const std::exception& e) {
        error = e.what();  // nested deeper than the reader's limit
        return false;
    }
}

std::string refusal(const Json::Value& config, const std::string& path) {
    if (!config.isArray() && !config.isObject()) {
        return "Root element must be an array or an object type";
    }
    if (config.isObject()) {
        // The single instance's document is the whole configuration.
        InstanceSettings settings = readInstanceSettings(Json::Value(Json::objectValue));
        return runsVelk(settings.program) ? velkRefusal(config, true, path) : std::string();
    }
    // Names from earlier iterations stay in seen, so instanceNameProblem can report a repeat. It
    // also fills name, which the stall_timeout message uses.
    std::set<std::string> seen;
    for (unsigned i = 0; i < config.size(); ++i) {
        std::string name;
        std::string problem = instanceNameProblem(config[i], i, seen, name);
        if (problem.empty()) {
            problem = stallTimeoutProblem(config[i], name);
        }
        if (problem.empty()) {
            problem = instanceRefusal(config[i], path + "[" + std::to_string(i) + "]");
        }
        if (!problem.empty()) {
            return problem;
        }
    }
    return std::string();
}

}  // namespace ConfigDocumentRules
