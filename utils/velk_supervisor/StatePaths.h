// Where the supervisor keeps its state on the host. The paths are fixed; a root
// prefix taken once from the environment ("VELK_SV_ROOT_PREFIX") moves all of
// them under another directory, so that tests and demos never touch the host's
// real files. Without the variable the paths are used as they are.
#pragma once

#include <string>

namespace StatePaths {

constexpr const char* kRootPrefixVariable = "VELK_SV_ROOT_PREFIX";

constexpr const char* kVarLibDir = "/var/lib/qarn/";
constexpr const char* kTmpDir = "/tmp/qarn/";
constexpr const char* kWebTmpDir = "/tmp/qarn/web/";
constexpr const char* kRunDir = "/run/qarn/";
constexpr const char* kFirmwareVersionFile = "/etc/qarn_firmware.version";
constexpr const char* kDefaultConfigFile = "/var/lib/qarn/velk_supervisor_config.json";

// The prefix (no trailing slash), empty when the variable is unset.
const std::string& rootPrefix();

// `path` (absolute) under the prefix.
std::string resolve(const char* path);

}  // namespace StatePaths
