/*
 * Parses the `--key=value` arguments the supervisor passes into a VelkCommandLine and stops at the
 * first unknown one. It also derives the engine plug-in path and the default log file path from
 * the parsed values.
 */
#include "VelkCommandLine.h"

#include <cstdlib>
#include <cstring>

#ifndef VELK_ENGINE_INSTALL_DIR
// A build can override this folder. It must stay a string literal because the usage text
// concatenates it.
#define VELK_ENGINE_INSTALL_DIR "/usr/lib"
#endif

namespace {

// "--key=value": true with `value` set when `argument` starts with `prefix` (which ends in '=').
bool valueOf(const std::string& argument, const char* prefix, std::string& value) {
    // `compare` with a length past the end of `argument` just fails to match. For example,
    // "--log-token=abc" with prefix "--log-token=" yields "abc", and a bare "--log-token=" yields
    // an empty value.
    const size_t length = std::strlen(prefix);
    if (argument.compare(0, length, prefix) != 0) {
        return false;
    }
    value = argument.substr(length);
    return true;
}

}  // namespace

bool parseVelkCommandLine(int argc, char** argv, VelkCommandLine& commandLine, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // `--supervisor-dbus` is accepted and has no effect.
        if (argument.empty() || argument == "--supervisor-dbus") {
            continue;  // the GPU argument may be empty
        }
        if (argument == "--syslog") {
            commandLine.syslog = true;
        } else if (argument == "--log-file") {
            commandLine.logFile = true;
            // A bare --log-file clears any earlier path, so the default path applies; a later
            // --log-file=PATH replaces it again.
            commandLine.logFilePath.clear();
        } else if (valueOf(argument, "--log-file=", commandLine.logFilePath)) {
            commandLine.logFile = true;
        } else if (argument == "--help" || argument == "-h") {
            commandLine.help = true;
        } else if (!valueOf(argument, "--supervisor-config-name=", commandLine.name) &&
                   !valueOf(argument, "--log-token=", commandLine.logToken) &&
                   !valueOf(argument, "--error-file=", commandLine.errorFilePath) &&
                   !valueOf(argument, "--dbus-address=", commandLine.dbusAddress) &&
                   !valueOf(argument, "--cuda-version=", commandLine.cudaVersion) &&
                   !valueOf(argument, "--nvcsdk-version=", commandLine.nvcsdkVersion) &&
                   !valueOf(argument, "--nvidia-pci-bus-id=", commandLine.pciBusId)) {
            // Each prefix is tried in turn and the first match stores the value; a repeated key
            // keeps its last value.
            error = "unknown argument \"" + argument + "\"";
            return false;
        }
    }
    return true;
}

std::string VelkCommandLine::enginePluginPath() const {
    const char* folder = std::getenv("VELK_ENGINE_DIR");
    // An empty VELK_ENGINE_DIR counts as unset.
    const std::string directory = folder != nullptr && folder[0] != '\0' ? folder : VELK_ENGINE_INSTALL_DIR;
    const char* file =
        nvcsdkVersion == "8.2" ? "libvelkengine_nv_10.0_cuda_rev1.so" : "libvelkengine_nv_12.0_cuda_rev2.so";
    return directory + "/" + file;
}

std::string VelkCommandLine::defaultLogFilePath() const {
    // An empty name becomes "_", giving "/tmp/qarn/velk__.log"; the name "news" gives
    // "/tmp/qarn/velk_news.log".
    return "/tmp/qarn/velk_" + (name.empty() ? std::string("_") : name) + ".log";
}

const char* velkUsage() {
    return "usage: velk --supervisor-config-name=NAME [--syslog] [--log-token=TOKEN] --supervisor-dbus\n"
           "            [--log-file | --log-file=PATH] [--error-file=PATH]\n"
           "            --dbus-address=session|system|ADDRESS [--cuda-version=V] [--nvcsdk-version=V]\n"
           "            --nvidia-pci-bus-id=[ID]\n"
           "The configuration comes from the supervisor over D-Bus. VELK_ENGINE_DIR names the folder of\n"
           "the engine plug-ins (default " VELK_ENGINE_INSTALL_DIR ").\n";
}
