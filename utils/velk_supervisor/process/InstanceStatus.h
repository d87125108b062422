// What the operator is shown about one configured instance: its current
// process, how often it was started again and how it last ended. The process
// manager keeps one record per instance it has started, as it spawns, reaps
// and restarts; the records outlive the table entry, so an instance that ended
// for good still tells how. Guarded by the manager's lock.
#pragma once

#include <json/json.h>
#include <qarn/NSTime.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

struct InstanceEnd {
    int waitStatus = 0;  // as waitpid reported it: an exit or a terminating signal
    int64_t time = 0;    // wall clock, seconds since the epoch
    std::string text;    // the restart rule's text for this exit code, else empty
    bool restarted = false;
    pid_t pid = 0;  // the process that ended
    bool replaceable =
        false;  // `text` is the restart rule's: the process's own last error line may replace it

    // The exit code, or 128 + the signal number for a signal (as shells show it).
    int exitStatus() const;
    // {"exit_status", "signal", "time", "text", "restarted"}; one of the first two is null.
    Json::Value toJson() const;
};

struct InstanceStatus {
    pid_t pid = 0;          // the latest process, until it ended; 0: none
    int64_t startTime = 0;  // wall clock, seconds, of the current process
    NSTime startedAt;       // monotonic, of the current process
    unsigned starts = 0;
    unsigned restarts = 0;           // starts after the first one: the two below together
    unsigned plannedRestarts = 0;    // asked for: an operator's restart, a changed instance
    unsigned unplannedRestarts = 0;  // the restart policy's, after a crash, a watchdog kill, a failure
    unsigned stalls = 0;             // processes ended for a stall
    std::optional<InstanceEnd> lastEnd;

    // `planned`: the start was asked for, not the restart policy's.
    void started(pid_t newPid, bool planned);
    // The current process ended (only exits and terminating signals count).
    void ended(int waitStatus, const std::string& text, bool restarted);
};

// The states the operator sees.
namespace InstanceState {
constexpr const char* kRunning = "running";
constexpr const char* kStarting = "starting";  // up for less than the starting period
constexpr const char* kBackoff = "backoff";
constexpr const char* kExited = "exited";
constexpr const char* kStopping = "stopping";
}  // namespace InstanceState

// One instance as the status mode and the metrics report it.
struct InstanceSnapshot {
    std::string name;
    const char* state = InstanceState::kExited;
    bool hasProcess = false;     // false: backed off or ended; nothing to call or read
    bool onBus = false;          // the supervisor serves the instances over D-Bus
    bool configFetched = false;  // the current process fetched its configuration over it
    pid_t pid = 0;
    int64_t startTime = 0;  // 0 without a process
    int64_t uptime = 0;     // seconds
    unsigned restarts = 0;
    unsigned plannedRestarts = 0;
    unsigned unplannedRestarts = 0;
    unsigned stalls = 0;
    std::optional<InstanceEnd> lastEnd;
    int64_t nextStart = 0;  // backoff: wall clock, seconds, of the delayed start; else 0
    std::string gpu;        // bus id of the assigned GPU, empty when none
    uint64_t residentMemory = 0;
    int32_t threads = 0;
    bool olderProgram = false;  // its process runs a program file that was replaced since (an upgrade)

    bool up() const;
    Json::Value toJson() const;
};
