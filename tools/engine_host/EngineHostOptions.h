// Command line of the engine host harness: which plug-in, which input, and the configuration that
// the harness hands to the engine (see README.md for every option).
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "VelkProcessorOutput.h"

class EngineHostOptions {
public:
    static constexpr int kNoMediaTypeOverride = INT_MIN;

    std::string pluginPath;
    std::string inputPath;
    std::string pciBusId;
    std::string deinterlaceMode;
    std::string processorId = "engine_host";
    std::string outputDir = ".";
    int mediaTypeOverride = kNoMediaTypeOverride;  // replaces the input stream's mediaType
    long long maxPackets = -1;                     // stop after this many input packets; -1: all
    bool synthesizeTimestamps = true;              // give packets without pts one (see README)
    bool defaultOptions = true;                    // pre-fill every encoder option key
    bool help = false;
    std::vector<VelkProcessorOutput> outputs;
};

// Parses argv into `options`. Returns false with `error` set on a usage error.
bool parseEngineHostOptions(int argc, char** argv, EngineHostOptions& options, std::string& error);

// The usage text printed by --help.
const char* engineHostUsage();

// File extension of an output's elementary stream: "h264", "hevc", "ivf" (AV1), else "bin".
const char* engineHostOutputExtension(int videoCodec);
