// The last lines of a text file, read backwards from its end in blocks, so a
// log of any size costs only what is shown. Only regular files are read: a
// FIFO or a device named as a log file would block or never end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct LogTail {
    // Bytes read at most, whatever the lines: a file without line feeds is
    // shown from this far before its end, its first line cut.
    static constexpr size_t kMaxBytes = 4 * 1024 * 1024;

    std::vector<std::string> lines;  // oldest first, without their line feeds
    std::string error;               // why the file could not be read; empty when it was
    bool truncated = false;          // the file holds more before the first line shown
};

// The last `count` lines of `path` as it is now. A line still being written
// (no line feed yet) is the last one; a final line feed ends the last line
// without starting another.
LogTail readLogTail(const std::string& path, size_t count, size_t maxBytes = LogTail::kMaxBytes);
