// The supervisor's run file, "/run/qarn/velk_supervisor.run": one line with the
// running supervisor's pid, how many hand-overs to a new program image it has
// made and how many it could not make ("%d %u %u\n"). The hand-over request of
// the command line finds the supervisor there and sees the outcome change.
#pragma once

#include <sys/types.h>

#include <string>

struct RunFileState {
    pid_t pid = 0;
    unsigned handovers = 0;
    unsigned failures = 0;

    bool operator==(const RunFileState& other) const {
        return pid == other.pid && handovers == other.handovers && failures == other.failures;
    }
};

namespace RunFile {

constexpr const char* kFileName = "velk_supervisor.run";

// kFileName in the run folder (which is created when missing).
std::string defaultPath();

std::string toText(const RunFileState& state);
// Written atomically; false when it could not be written.
bool write(const std::string& path, const RunFileState& state);
// False when the file is missing or is not such a line.
bool read(const std::string& path, RunFileState& state);

}  // namespace RunFile
