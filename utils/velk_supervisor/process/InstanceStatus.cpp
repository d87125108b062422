/*
 * Records and renders how one supervised instance's processes start and end.
 * InstanceStatus::started and ended are called in that order around each process: started counts
 * every start after the first as a restart, split by whether it was planned, and ended moves the
 * finished process into lastEnd and clears pid and startTime. InstanceEnd decodes the kept waitpid
 * status. InstanceSnapshot turns these figures, plus live readings, into the JSON the operator
 * sees, using null for absent values.
 */
#include "process/InstanceStatus.h"

#include <string.h>
#include <sys/wait.h>

int InstanceEnd::exitStatus() const {
    // Follows the shell convention: a process killed by SIGTERM (15) gives 143, and exit(3) gives
    // 3.
    return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : WEXITSTATUS(waitStatus);
}

Json::Value InstanceEnd::toJson() const {
    Json::Value object(Json::objectValue);
    // Both keys are set to null first so the object always carries them; only one of them is
    // filled below.
    object["exit_status"] = Json::Value();
    object["signal"] = Json::Value();
    if (WIFSIGNALED(waitStatus)) {
        // sigabbrev_np gives the name without its SIG prefix, or null for an unknown number; in
        // that case the bare number is written as a string.
        const char* abbrev = sigabbrev_np(WTERMSIG(waitStatus));
        object["signal"] = abbrev ? std::string("SIG") + abbrev : std::to_string(WTERMSIG(waitStatus));
    } else {
        object["exit_status"] = WEXITSTATUS(waitStatus);
    }
    object["time"] = static_cast<Json::Int64>(time);
    object["text"] = text;
    object["restarted"] = restarted;
    return object;
}

void InstanceStatus::started(pid_t newPid, bool planned) {
    pid = newPid;
    startTime = NSTime::now().toTimeT();
    startedAt = NSTime::nowRelative();
    // The increment comes after the test, so the first start (starts was 0) counts no restart.
    // From the second start on, restarts and one of the planned or unplanned counters both grow,
    // so restarts stays their sum.
    if (starts++ > 0) {
        ++restarts;
        ++(planned ? plannedRestarts : unplannedRestarts);
    }
}

void InstanceStatus::ended(int waitStatus, const std::string& text, bool restarted) {
    InstanceEnd end;
    end.waitStatus = waitStatus;
    end.time = NSTime::now().toTimeT();
    end.text = text;
    end.restarted = restarted;
    end.pid = pid;
    lastEnd = end;
    // A zero pid marks the instance as having no process; lastEnd keeps the pid of the process
    // that ended.
    pid = 0;
    startTime = 0;
}

bool InstanceSnapshot::up() const {
    return strcmp(state, InstanceState::kRunning) == 0 || strcmp(state, InstanceState::kStarting) == 0;
}

Json::Value InstanceSnapshot::toJson() const {
    Json::Value object(Json::objectValue);
    object["velk_name_id"] = name;
    object["state"] = state;
    object["pid"] = pid;
    // Without a process this is null, not a stale or zero time.
    object["start_time"] = pid > 0 ? Json::Value(static_cast<Json::Int64>(startTime)) : Json::Value();
    object["uptime"] = static_cast<Json::Int64>(uptime);
    object["restarts"] = restarts;
    object["planned_restarts"] = plannedRestarts;
    object["unplanned_restarts"] = unplannedRestarts;
    object["last_end"] = lastEnd ? lastEnd->toJson() : Json::Value();
    object["next_start"] = nextStart > 0 ? Json::Value(static_cast<Json::Int64>(nextStart)) : Json::Value();
    object["gpu"] = gpu;
    object["resident_memory"] = static_cast<Json::UInt64>(residentMemory);
    object["threads"] = threads;
    // A process that never got its configuration (the bus daemon does not
    // serve it, or it has just started) says so.
    object["bus"] = hasProcess && onBus ? Json::Value(configFetched ? "configuration fetched"
                                                                    : "no configuration fetched yet")
                                        : Json::Value();
    object["older_program"] = olderProgram;
    return object;
}
