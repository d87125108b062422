// Helpers of the supervisor tests: a private temporary directory, the logger
// captured into a file, waiting for conditions, and the files the test child
// (TestChild.cpp) writes.
#pragma once

#include <fcntl.h>
#include <qarn/QarnLogger.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProgram.h"
#include "LoggerCapture.h"
#include "TempDir.h"

namespace svtest {

// Generous: the machine may be loaded by other test programs.
constexpr std::chrono::seconds kWaitTimeout(30);

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = kWaitTimeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

using testkit::readFile;

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

class TempDir : public testkit::TempDir {
public:
    TempDir() : testkit::TempDir("velk-sv-test-") {}
};

// Instances that this process starts run the test child (TestChild.cpp), which
// writes its files into `dir`, with a preload that changes nothing.
inline void useTestChild(const std::string& dir) {
    setenv("VELK_SV_TEST_CHILD_DIR", dir.c_str(), 1);
    setenv("VELK_SV_PATH_TO_BINARY", VELK_SV_TEST_CHILD_BINARY, 1);
    setenv("VELK_SV_PRELOAD_LIBRARY", "libc.so.6", 1);
}

// The message part of a log line: what follows the "[file:line] " prefix.
inline std::string logMessage(const std::string& line) {
    size_t source = line.find("] [");
    if (source == std::string::npos) {
        return line;
    }
    size_t end = line.find("] ", source + 3);
    return end == std::string::npos ? line : line.substr(end + 2);
}

// While alive, every log line of this process lands in one file.
class LogCapture : public testkit::LoggerCapture {
public:
    std::vector<std::string> messages() const { return messagesOf(path()); }
    size_t count(const std::string& message) const { return countIn(path(), message); }
    bool waitFor(const std::string& message, size_t times = 1) const {
        return waitUntil([&] { return count(message) >= times; });
    }

    static std::vector<std::string> messagesOf(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& line : readLines(path)) {
            out.push_back(logMessage(line));
        }
        return out;
    }
    static size_t countIn(const std::string& path, const std::string& message) {
        size_t n = 0;
        for (const auto& m : messagesOf(path)) {
            n += m == message ? 1 : 0;
        }
        return n;
    }
};

// The files of the test child for one instance name below `dir`.
class ChildFiles {
public:
    ChildFiles(std::string dir, std::string name) : _base(std::move(dir) + "/" + std::move(name)) {}

    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        for (const auto& line : readLines(_base + ".pids")) {
            out.push_back(static_cast<pid_t>(std::stol(line)));
        }
        return out;
    }
    bool waitForPids(size_t n) const {
        return waitUntil([&] { return pids().size() >= n; });
    }
    std::vector<std::string> events() const { return readLines(_base + ".events"); }
    // "arg=..." lines, then "LD_PRELOAD=..." and "RLIMIT_AS=<soft> <hard>".
    std::vector<std::string> info(pid_t pid) const {
        return readLines(_base + "." + std::to_string(pid) + ".info");
    }
    std::string infoValue(pid_t pid, const std::string& key) const {
        for (const auto& line : info(pid)) {
            if (line.compare(0, key.size() + 1, key + "=") == 0) {
                return line.substr(key.size() + 1);
            }
        }
        return "(missing)";
    }
    std::vector<std::string> arguments(pid_t pid) const {
        std::vector<std::string> out;
        for (const auto& line : info(pid)) {
            if (line.compare(0, 4, "arg=") == 0) {
                out.push_back(line.substr(4));
            }
        }
        return out;
    }
    void setAction(const std::string& action) const { writeFile(_base + ".action", action + "\n"); }

private:
    std::string _base;
};

inline bool processAlive(pid_t pid) {
    return kill(pid, 0) == 0;
}

}  // namespace svtest
