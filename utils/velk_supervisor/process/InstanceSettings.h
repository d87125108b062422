// The members of an instance object that the supervisor itself reads (for the
// command line, the process manager and the memory watchdog), checked for their
// types and ranges. The launch reads them here; "save", "validate" and a reload
// of the file refuse what the launch would refuse, with the same text.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

struct InstanceSettings {
    std::string program;  // "path_to_binary", else VELK_SV_PATH_TO_BINARY, else "velk"
    std::optional<bool> forceRestart;
    std::optional<uint64_t> maxRssMemory;     // bytes
    std::optional<uint64_t> softMemoryLimit;  // bytes
    std::optional<uint64_t> hardMemoryLimit;  // bytes
};

// A member that is not what the supervisor can use: its path (as the JSON text
// names it, "\"max_rss_memory\"") and what is wrong; what() is both, joined by ": ".
class InstanceSettingError : public std::invalid_argument {
public:
    InstanceSettingError(const std::string& path, const std::string& problem)
        : std::invalid_argument(path + ": " + problem), _path(path), _problem(problem) {}
    const std::string& path() const { return _path; }
    const std::string& problem() const { return _problem; }

private:
    std::string _path;
    std::string _problem;
};

// Reads the settings of `instance` (an object); throws InstanceSettingError for
// the first member of a wrong type or out of range.
InstanceSettings readInstanceSettings(const Json::Value& instance);

// Whether `program` is the transcoder `velk` (its file name is "velk"), whose
// configuration document the supervisor can check before it goes on air.
bool runsVelk(const std::string& program);

// Whether the transcoder of `instance` encodes AV1: the SDK 8.2 engine does not.
bool velkEncodesAv1(const Json::Value& instance);
