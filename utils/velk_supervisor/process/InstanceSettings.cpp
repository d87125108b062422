/*
 * Reads and checks the instance members the supervisor uses itself, throwing InstanceSettingError
 * with the member's quoted name at the first one of a wrong type or range. The type checks of text
 * and flag members run first. Then the program path is chosen and the three memory limits are
 * read, with the soft limit checked against the hard one. Two helpers decide from an instance
 * whether it runs velk and whether it encodes AV1.
 */
#include "process/InstanceSettings.h"

#include <cstdlib>

namespace {

const char* const kBinaryVariable = "VELK_SV_PATH_TO_BINARY";

// Below this a transcoder cannot even load its libraries: 0 or `true` (1 byte) would
// have the watchdog kill it every second.
constexpr uint64_t kMinimumLimit = 1048576;

// The members read as text; a number is accepted and read in decimal.
const char* const kTextMembers[] = {"velk_log_file_path", "velk_error_file_path", "velk_log_token",
                                    "velk_cuda_version",  "velk_nvcsdk_version",  "velk_nvidia_pci_bus_id"};
const char* const kBoolMembers[] = {"velk_log_file_enable", "velk_syslog", "force_restart"};

std::string quoted(const char* name) {
    return std::string("\"") + name + "\"";
}

std::optional<uint64_t> limitAt(const Json::Value& instance, const char* name) {
    if (!instance.isMember(name)) {
        return std::nullopt;
    }
    const Json::Value& value = instance[name];
    // A negative, fractional or non-numeric value, or one below 1048576 bytes, fails alike. For
    // example, 0 for "max_rss_memory" throws with the allowed range in the text.
    if (!value.isIntegral() || !value.isUInt64() || value.asUInt64() < kMinimumLimit) {
        throw InstanceSettingError(quoted(name), "must be a whole number of bytes from " +
                                                     std::to_string(kMinimumLimit) + " to " +
                                                     std::to_string(UINT64_MAX));
    }
    return value.asUInt64();
}

}  // namespace

InstanceSettings readInstanceSettings(const Json::Value& instance) {
    if (!instance.isObject()) {
        throw InstanceSettingError("the instance", "must be an object");
    }
    for (const char* name : kTextMembers) {
        const Json::Value& value = instance[name];
        // A missing member is allowed. An integral number passes as text, while anything else,
        // such as a bool or an array, throws.
        if (instance.isMember(name) && !value.isString() && !value.isIntegral()) {
            throw InstanceSettingError(quoted(name), "must be a string");
        }
    }
    for (const char* name : kBoolMembers) {
        if (instance.isMember(name) && !instance[name].isBool()) {
            throw InstanceSettingError(quoted(name), "must be true or false");
        }
    }
    InstanceSettings settings;
    if (instance.isMember("path_to_binary")) {
        const Json::Value& value = instance["path_to_binary"];
        if (!value.isString() || value.asString().empty()) {
            throw InstanceSettingError(quoted("path_to_binary"), "must be a non-empty string");
        }
        settings.program = value.asString();
    } else {
        // Without "path_to_binary" the environment variable decides, and without that the bare
        // name "velk" is used.
        const char* fromEnvironment = getenv(kBinaryVariable);
        settings.program = fromEnvironment != nullptr ? fromEnvironment : "velk";
    }
    if (instance.isMember("force_restart")) {
        settings.forceRestart = instance["force_restart"].asBool();
    }
    settings.maxRssMemory = limitAt(instance, "max_rss_memory");
    settings.softMemoryLimit = limitAt(instance, "soft_memory_limit");
    settings.hardMemoryLimit = limitAt(instance, "hard_memory_limit");
    // Checked only when both limits are given; equal limits pass.
    if (settings.softMemoryLimit && settings.hardMemoryLimit &&
        *settings.softMemoryLimit > *settings.hardMemoryLimit) {
        throw InstanceSettingError(quoted("soft_memory_limit"), "must not be above \"hard_memory_limit\"");
    }
    return settings;
}

bool runsVelk(const std::string& program) {
    const size_t slash = program.rfind('/');
    // Compares the part after the last slash: "/opt/bin/velk" passes, while "velk2" and "myvelk"
    // do not.
    return program.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "velk") == 0;
}

bool velkEncodesAv1(const Json::Value& instance) {
    const Json::Value& sdk = instance["velk_nvcsdk_version"];
    // A missing member reads as null, which converts to the empty string, so only the exact string
    // "8.2" counts as not encoding AV1.
    return !(sdk.isConvertibleTo(Json::stringValue) && sdk.asString() == "8.2");
}
