// Starts transcoder processes. Everything the child needs (argument vector,
// environment with LD_PRELOAD, candidate program paths) is built before the
// child exists; the child is started like vfork (sharing memory, the parent
// waiting until it has exec'd or exited), makes only async-signal-safe calls
// until exec, and leaves failure reports that the parent turns into log lines.
//
// The children's parent-death signal follows the thread that forked them, so a
// child must be forked on a thread that outlives it: a task-pool thread (which
// lives until every child has been reaped) or the process manager's monitor
// thread (which lives as long as the manager).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "process/ProcessEntry.h"

struct SpawnRequest {
    std::string name;  // instance name, for the messages
    std::string programPath;
    std::vector<std::string> arguments;  // argv, first element included
    std::optional<VirtualMemoryLimit> virtualMemoryLimit;
    bool initialLimitReport = true;  // log the inherited limits first (first start only)
    int stderrFd = -1;               // the child's standard error, when given (the parent keeps it)
};

class VelkSpawner {
public:
    // Forks and executes on the calling thread and waits until the child has
    // exec'd or failed. Returns the child's pid, or -1 with `forkErrno` set when
    // no child could be created. Failures inside the child are logged here with
    // the child's pid; the child then exits with status 1.
    // `execFailure`, when given, receives why the program could not be executed
    // (the child then ends with status 1), else "".
    static pid_t spawnHere(const SpawnRequest& request, int& forkErrno, std::string* execFailure = nullptr);

    // The preload library for children: VELK_SV_PRELOAD_LIBRARY or the default.
    static std::string preloadLibrary();
};
