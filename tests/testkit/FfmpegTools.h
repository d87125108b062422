// The ffmpeg CLI's programs as the tests use them: quiet, never asking, overwriting their outputs.
// Their standard output and error land in files next to the file they work on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ChildProgram.h"

namespace testkit {

// ffmpeg -nostdin -v error -y <arguments>, run in `dir`.
RunResult ffmpeg(const std::string& dir, const std::vector<std::string>& arguments);

// ffprobe's key=value lines about the first video stream of `path`, in its order:
// ffprobe -v error -select_streams v:0 <arguments> -of default=nw=1 <path>. Empty when ffprobe fails.
std::vector<std::pair<std::string, std::string>> probeEntries(const std::string& path,
                                                              const std::vector<std::string>& arguments);

// Decodes `path` into raw pictures of `pixelFormat` (ffmpeg's names), in a file next to it; empty on failure.
std::vector<uint8_t> decodeRaw(const std::string& path, const std::string& pixelFormat);

}  // namespace testkit
