// The process manager's part of a hand-over to a new program image: its table
// and the operator's history written out, and taken back by the new image,
// whose children the processes still are.
#include <qarn/QarnLogger.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "CPUStats.h"
#include "process/VelkManager.h"

namespace {

typedef ProcessEntry::Clock Clock;

// Writes the time as signed microseconds since the clock's epoch; timeOf() reverses it, so a point
// 1.5 s after the epoch travels as 1500000. If the clock counts finer than microseconds,
// duration_cast truncates and the value read back can differ by less than a microsecond.
Json::Value microsOf(Clock::time_point t) {
    return static_cast<Json::Int64>(
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

Clock::time_point timeOf(const Json::Value& us) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us.asInt64())));
}

// The only state names the reader accepts; a record carrying any other name makes stateNamed()
// throw, and adopt() then refuses the whole state.
const ProcessState kStates[] = {ProcessState::Starting, ProcessState::Running, ProcessState::Stopping,
                                ProcessState::Backoff};

// Finds the state by comparing the text with the printed name of each accepted state, so it only
// understands names written by processStateName().
ProcessState stateNamed(const std::string& text) {
    for (ProcessState state : kStates) {
        if (text == processStateName(state)) {
            return state;
        }
    }
    // adopt() catches this and returns its text through `error`.
    throw std::invalid_argument("unknown state \"" + text + "\"");
}

// Unset optional settings are written as null rather than false or zero, so entryFromJson() can
// leave them unset. The process handle is not written, because adoptHandle() opens a new one in
// the new image.
Json::Value entryToJson(const ProcessEntry& entry) {
    Json::Value value(Json::objectValue);
    value["name"] = entry.name;
    value["state"] = processStateName(entry.state);
    value["pid"] = entry.pid;
    value["program"] = entry.programPath;
    Json::Value arguments(Json::arrayValue);
    for (const std::string& argument : entry.startupList.first) {
        arguments.append(argument);
    }
    value["arguments"] = arguments;
    value["force_restart"] = entry.forceRestart ? Json::Value(*entry.forceRestart) : Json::Value();
    // Stays null when there is no limit; otherwise it is the two-element array [first, second]
    // that entryFromJson() reads back by index.
    Json::Value limit;
    if (entry.virtualMemoryLimit) {
        limit.append(static_cast<Json::UInt64>(entry.virtualMemoryLimit->first));
        limit.append(static_cast<Json::UInt64>(entry.virtualMemoryLimit->second));
    }
    value["virtual_memory_limit"] = limit;
    value["max_rss_memory"] =
        entry.maxRssMemory ? Json::Value(static_cast<Json::UInt64>(*entry.maxRssMemory)) : Json::Value();
    value["restart_requested"] = entry.restartRequested;
    value["planned_start"] = entry.plannedStart;
    value["end_reason"] = entry.endReason;
    value["exec_failed"] = entry.execFailed;
    value["forgotten"] = entry.forgotten;
    value["config_fetched"] = entry.configFetched;
    value["reload_held"] = entry.reloadHeld;
    value["started_at"] = microsOf(entry.startedAt);
    value["exit_deadline"] = entry.exitDeadline ? microsOf(*entry.exitDeadline) : Json::Value();
    value["backoff"] = entry.backoff.toJson();
    return value;
}

// Throws the JSON library's error or std::invalid_argument on a bad record.
std::unique_ptr<ProcessEntry> entryFromJson(const Json::Value& value) {
    // Only the name and the argument list are checked here. A missing member reads as null through
    // this const reference, so flags become false, numbers 0 and texts "". A missing "state"
    // therefore reads as "" and makes stateNamed() throw.
    if (!value.isObject() || !value["name"].isString() || !value["arguments"].isArray()) {
        throw std::invalid_argument("an instance record is not an object with a name and arguments");
    }
    auto entry = std::make_unique<ProcessEntry>();
    entry->name = value["name"].asString();
    entry->state = stateNamed(value["state"].asString());
    // Taken as recorded; whether it is still a child of this image is decided later, when its
    // handle is opened.
    entry->pid = value["pid"].asInt();
    entry->programPath = value["program"].asString();
    for (const Json::Value& argument : value["arguments"]) {
        entry->startupList.first.push_back(argument.asString());
    }
    if (!value["force_restart"].isNull()) {
        entry->forceRestart = value["force_restart"].asBool();
    }
    const Json::Value& limit = value["virtual_memory_limit"];
    if (!limit.isNull()) {
        entry->virtualMemoryLimit = VirtualMemoryLimit(limit[0].asUInt64(), limit[1].asUInt64());
    }
    if (!value["max_rss_memory"].isNull()) {
        entry->maxRssMemory = value["max_rss_memory"].asUInt64();
    }
    entry->restartRequested = value["restart_requested"].asBool();
    entry->plannedStart = value["planned_start"].asBool();
    entry->endReason = value["end_reason"].asString();
    entry->execFailed = value["exec_failed"].asBool();
    entry->forgotten = value["forgotten"].asBool();
    entry->configFetched = value["config_fetched"].asBool();
    entry->reloadHeld = value["reload_held"].asBool();
    entry->startedAt = timeOf(value["started_at"]);
    if (!value["exit_deadline"].isNull()) {
        entry->exitDeadline = timeOf(value["exit_deadline"]);
    }
    entry->backoff.fromJson(value["backoff"]);
    return entry;
}

// "last_end" is null when the instance has not ended yet, and statusFromJson() then leaves lastEnd
// unset.
Json::Value statusToJson(const InstanceStatus& status) {
    Json::Value value(Json::objectValue);
    value["pid"] = status.pid;
    value["start_time"] = static_cast<Json::Int64>(status.startTime);
    value["started_at"] = static_cast<Json::Int64>(status.startedAt.toInt64());
    value["starts"] = status.starts;
    value["restarts"] = status.restarts;
    value["planned_restarts"] = status.plannedRestarts;
    value["unplanned_restarts"] = status.unplannedRestarts;
    Json::Value end;
    if (status.lastEnd) {
        end["wait_status"] = status.lastEnd->waitStatus;
        end["time"] = static_cast<Json::Int64>(status.lastEnd->time);
        end["text"] = status.lastEnd->text;
        end["restarted"] = status.lastEnd->restarted;
    }
    value["last_end"] = end;
    return value;
}

InstanceStatus statusFromJson(const Json::Value& value) {
    if (!value.isObject()) {
        throw std::invalid_argument("an instance history is not an object");
    }
    InstanceStatus status;
    status.pid = value["pid"].asInt();
    status.startTime = value["start_time"].asInt64();
    status.startedAt = NSTime(value["started_at"].asInt64());
    status.starts = value["starts"].asUInt();
    status.restarts = value["restarts"].asUInt();
    status.plannedRestarts = value["planned_restarts"].asUInt();
    status.unplannedRestarts = value["unplanned_restarts"].asUInt();
    const Json::Value& end = value["last_end"];
    if (!end.isNull()) {
        InstanceEnd last;
        last.waitStatus = end["wait_status"].asInt();
        last.time = end["time"].asInt64();
        last.text = end["text"].asString();
        last.restarted = end["restarted"].asBool();
        status.lastEnd = last;
    }
    return status;
}

}  // namespace

// Configured records come first, sorted by name, then the leaving ones in list order. The statuses
// object needs no sorting, because JsonCpp keeps an object's members ordered by key.
Json::Value VelkManager::handoverState() {
    // Configuration fetches not handed to the monitor yet: a process that
    // fetched must not have its reloads held for ever by the next image.
    takeFetchNotices();
    Json::Value state(Json::objectValue);
    Json::Value instances(Json::arrayValue);
    // Sorted by name, so that the same table always gives the same bytes.
    std::vector<std::string> names = configNames();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // at() cannot throw here, because configNames() lists the keys of this same table under
        // the same lock.
        instances.append(entryToJson(*_processes.at(name)));
    }
    for (const auto& entry : _leaving) {
        instances.append(entryToJson(*entry));
    }
    state["instances"] = instances;
    Json::Value statuses(Json::objectValue);
    for (const auto& item : _statuses) {
        statuses[item.first] = statusToJson(item.second);
    }
    state["statuses"] = statuses;
    return state;
}

// Parses everything into locals before taking the lock. Any exception then returns false with the
// table, the histories and every process untouched. Only a fully parsed state replaces the
// histories and feeds each record through transition().
bool VelkManager::adopt(const Json::Value& state, std::string& error) {
    std::vector<std::unique_ptr<ProcessEntry>> entries;
    std::unordered_map<std::string, InstanceStatus> statuses;
    try {
        if (!state["instances"].isArray() || !state["statuses"].isObject()) {
            throw std::invalid_argument("no instance table");
        }
        for (const Json::Value& value : state["instances"]) {
            entries.push_back(entryFromJson(value));
        }
        for (const std::string& name : state["statuses"].getMemberNames()) {
            statuses[name] = statusFromJson(state["statuses"][name]);
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    QarnLock lock(_mutex);
    // The received histories replace the current ones as a whole rather than being merged with
    // them.
    _statuses = std::move(statuses);
    for (auto& entry : entries) {
        // Runs before the record is placed, so the Adopt event can open the process handle and
        // decide, from the flags just read, how the record goes on.
        transition(*entry, Event{Event::Adopt});
        // Records that had already left the configuration go back to the leaving list, where their
        // end is only reported.
        if (entry->forgotten) {
            _leaving.push_back(std::move(entry));
        } else {
            // The name is copied first, because in C++17 the right side of an assignment is
            // evaluated before the left, so entry->name would be read from a moved-from pointer.
            // If two records share a name, the later one replaces the earlier.
            const std::string name = entry->name;
            _processes[name] = std::move(entry);
        }
    }
    // Drops the records that the Adopt event left in state Exited.
    sweep();
    return true;
}

// A pid of zero or less means no process was recorded; it is normalised to 0 so later code sees
// "no process".
void VelkManager::adoptHandle(ProcessEntry& entry) {
    if (entry.pid <= 0) {
        entry.pid = 0;
        return;
    }
    int error = 0;
    // A negative handle means failure, with the error number in `error`. This happens, for
    // example, when the process was already reaped or was never this image's child.
    entry.handle = _os->adopt(entry.pid, error);
    if (entry.handle < 0) {
        QARN_WRN(
            "Velk process of the previous program image is not a child of this one, %s (pid=%d) (name_id=%s)",
            strerror(error), entry.pid, entry.name.c_str());
        // Clearing the pid keeps any signal from being sent to a number that may now belong to an
        // unrelated process.
        entry.pid = 0;
        return;
    }
    // The process is registered for CPU statistics only once its handle has been opened.
    _cpuStats->addVelk(entry.name, entry.pid);
}
