// Command-line parsing of velk_supervisor: the shared options record plus the
// settings only main needs. Parsing writes the usage, version and error texts
// to the given streams and says whether the program goes on or exits.
#pragma once

#include <ostream>
#include <string>

#include "StatePaths.h"
#include "SupervisorOptions.h"

constexpr const char* kDefaultListenAddress = "0.0.0.0:10000";
constexpr const char* kDefaultLogFile = "/tmp/velk_supervisor.log.out";
constexpr const char* kLegacyListenAddress = "0.0.0.0:80";

struct SupervisorCommandLine {
    SupervisorOptions options;
    std::string listenAddress = kDefaultListenAddress;
    std::string configFilePath = StatePaths::resolve(StatePaths::kDefaultConfigFile);
    std::string pidFilePath;
    bool daemonize = false;
    bool legacyWebServer = false;
    bool noNvml = false;
    // Set by a hand-over: this image takes over the process's children from the file.
    std::string handoverStatePath;
    // Ask the running supervisor to hand over to a new image of its program, then exit.
    bool requestReexec = false;
};

// The usage text, every line ending in a newline.
std::string supervisorUsageText();

// Parses argv (getopt_long state is reset first). Returns -1 when the program
// goes on, otherwise the exit status (0 after -h/-v, 1 on a bad option or number).
int parseSupervisorCommandLine(int argc, char** argv, SupervisorCommandLine& out, std::ostream& stdOut,
                               std::ostream& stdErr);
