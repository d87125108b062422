// Running the engine host harness against the soft build of the plug-in, and reading what it wrote.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "TempDir.h"

namespace engine_plugin_test {

using testkit::readFile;
using testkit::RunResult;
using testkit::split;

inline RunResult run(const std::string& dir, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment = {}) {
    return testkit::runProgram(dir, arguments, environment);
}

// Log text without the local time in front of each line and without source line numbers.
std::string normalizeLog(const std::string& text);
// The lines of `text` that contain `marker`, each with its line break.
std::string linesWith(const std::string& text, const std::string& marker);

// One row of the harness's per-output CSV.
class CsvPacket {
public:
    int64_t pts = 0;
    int64_t dts = 0;
    bool key = false;
    size_t size = 0;
};
std::vector<CsvPacket> readCsv(const std::string& path);

class TempDir : public testkit::TempDir {
public:
    TempDir() : testkit::TempDir("qarn_engine_plugin_") {}
};

// Makes a clip from ffmpeg's test source: `input` is the lavfi source description, `encoder` the
// encoder and container options. Fails the test when ffmpeg fails.
void makeClip(const std::string& path, const std::string& input, const std::string& encoder);

// ffprobe's view of a file's first video stream.
class ProbedStream {
public:
    std::string codec;
    int width = 0;
    int height = 0;
    std::string pixelFormat;
    std::string fieldOrder;
    int frames = 0;  // decoded pictures
};
ProbedStream probe(const std::string& path);
// Presentation time stamps of a file's video packets, in its stream time base, in file order.
std::vector<int64_t> probePts(const std::string& path);
// Luma PSNR of `a` against `b`, picture by picture, averaged (or the lowest of them); 0 when ffmpeg
// could not compare them.
double psnr(const std::string& a, const std::string& b, const std::string& filterOfB = "",
            bool lowest = false);

// engine_host with the soft plug-in (the SDK 12.1 build unless `plugin` names another), writing into
// `outDir`; under the command in QARN_TEST_ENGINE_WRAPPER when that is set.
RunResult runEngine(const std::string& outDir, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment = {},
                    const std::string& plugin = ENGINE_PLUGIN_SOFT_PATH);

// Soft platform counters written by a child at exit.
std::map<std::string, int64_t> readCounters(const std::string& path);

}  // namespace engine_plugin_test
