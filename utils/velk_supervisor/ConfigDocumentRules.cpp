#include "ConfigDocumentRules.h"

#include <memory>
#include <set>

#include "process/InstanceNames.h"

namespace ConfigDocumentRules {

namespace {

// Seconds, a whole number from 0 (off) to one day.
std::string stallTimeoutProblem(const Json::Value& instance, const std::string& name) {
    const Json::Value& value = instance["stall_timeout"];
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

std::string refusal(const Json::Value& config) {
    if (!config.isArray() && !config.isObject()) {
        return "Root element must be an array or an object type";
    }
    if (config.isArray()) {
        std::set<std::string> seen;
        for (unsigned i = 0; i < config.size(); ++i) {
            std::string name;
            std::string problem = instanceNameProblem(config[i], i, seen, name);
            if (problem.empty()) {
                problem = stallTimeoutProblem(config[i], name);
            }
            if (!problem.empty()) {
                return problem;
            }
        }
    }
    return std::string();
}

}  // namespace ConfigDocumentRules
