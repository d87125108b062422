// One configured instance in the process manager's table: its launch settings,
// its one explicit state and, while it has one, its process (held by a
// handle, never by a bare pid). Changed only by VelkManager::transition(),
// under the manager's lock.
//
//   starting --(period over)--> running
//   starting/running --(exit request: signal + SIGCONT, deadline)--> stopping
//   stopping --(deadline)--> stopping (SIGKILL to the process group)
//   any with a process --(process ended)--> starting (restart now)
//                                       --> backoff (restart delayed)
//                                       --> exited (record dropped)
//   backoff --(due, restart request or changed settings)--> starting
//   backoff --(removed)--> exited
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "process/RestartBackoff.h"
#include "process/StartupList.h"

// (soft, hard) RLIMIT_AS values.
typedef std::pair<rlim_t, rlim_t> VirtualMemoryLimit;

// Seconds without progress or an answer after which an instance is ended and
// started again, unless its "stall_timeout" says otherwise (0: never).
constexpr unsigned kDefaultStallTimeoutSeconds = 30;

enum class ProcessState { Starting, Running, Stopping, Backoff, Exited };

// "starting", "running", "stopping", "backoff", "exited".
const char* processStateName(ProcessState state);

struct ProcessEntry {
    typedef std::chrono::steady_clock Clock;

    std::string name;
    ProcessState state = ProcessState::Starting;
    pid_t pid = 0;    // the current process; 0 without one
    int handle = -1;  // its pidfd; -1 without a process

    // Launch settings: a change to any of them restarts the instance.
    std::string programPath;  // searched on PATH when it has no slash
    StartupListType startupList;
    std::optional<bool> forceRestart;  // absent: the supervisor's option
    std::optional<VirtualMemoryLimit> virtualMemoryLimit;
    std::optional<uint64_t> maxRssMemory;  // bytes

    bool restartRequested = false;  // start again when this process ends, whatever its status
    bool plannedStart = false;      // the next start was asked for (operator, changed settings)
    std::string endReason;          // why the current process will end, when known before it does:
                                    // its program could not be executed, the watchdog killed it
    bool execFailed = false;        // endReason is the current process's exec failure
    bool forgotten = false;         // left the configuration: dropped when its process ends
    bool configFetched = false;     // the process asked for its configuration
    std::string errorLine;          // the last error line the process wrote to its standard error
    bool restartAfterEnd = false;   // ended by the supervisor for a stall: started again whatever the policy
    std::chrono::seconds stallTimeout{
        kDefaultStallTimeoutSeconds};  // "stall_timeout": 0 turns the stall watch off
    bool reloadHeld = false;           // a reload waits for that first request
    Clock::time_point startedAt;
    std::optional<Clock::time_point> exitDeadline;  // SIGKILL to the process group when due
    RestartBackoff backoff;                         // backoff.waitingUntil: the delayed restart

    bool hasProcess() const { return handle >= 0; }
};
