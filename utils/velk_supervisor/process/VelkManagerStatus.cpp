// The process manager's status records: kept as instances are spawned, reaped
// and restarted, with the state of each instance's record, read for the
// operator's status and metrics. Every function here runs with the manager's
// lock held; reading never signals or calls an
// instance, so a hung instance cannot delay it.
#include <algorithm>
#include <unordered_set>

#include "CPUStats.h"
#include "process/VelkManager.h"

namespace {

// The GPU an instance's process was given on its command line, or "".
std::string busIdOf(const StartupListType& startupList) {
    static const std::string kBusIdArgument = "--nvidia-pci-bus-id=";
    for (const std::string& argument : startupList.first) {
        if (argument.compare(0, kBusIdArgument.size(), kBusIdArgument) == 0) {
            return argument.substr(kBusIdArgument.size());
        }
    }
    return std::string();
}

}  // namespace

InstanceSnapshot VelkManager::snapshotOf(const std::string& name) {
    InstanceSnapshot snapshot;
    snapshot.name = name;
    auto record = _statuses.find(name);
    if (record == _statuses.end()) {
        return snapshot;  // configured but never started: "exited" without a last end
    }
    const InstanceStatus& status = record->second;
    snapshot.restarts = status.restarts;
    snapshot.plannedRestarts = status.plannedRestarts;
    snapshot.unplannedRestarts = status.unplannedRestarts;
    snapshot.stalls = status.stalls;
    snapshot.lastEnd = status.lastEnd;
    const ProcessEntry* entry = nullptr;
    auto configured = _processes.find(name);
    if (configured != _processes.end()) {
        entry = configured->second.get();
        snapshot.gpu = busIdOf(entry->startupList);
    } else {
        for (const auto& leaving : _leaving) {
            if (leaving->name == name && leaving->hasProcess()) {
                entry = leaving.get();
            }
        }
    }
    snapshot.state = entry ? processStateName(entry->state) : InstanceState::kExited;
    snapshot.hasProcess = entry && entry->hasProcess();
    snapshot.onBus = hasBus();
    snapshot.configFetched = entry && entry->configFetched;
    if (entry && entry->state == ProcessState::Backoff && entry->backoff.waitingUntil) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(*entry->backoff.waitingUntil - _os->now());
        snapshot.nextStart = NSTime::now().toTimeT() + std::max<int64_t>(0, left.count());
    }
    if (snapshot.hasProcess && status.pid > 0) {
        snapshot.pid = status.pid;
        snapshot.startTime = status.startTime;
        snapshot.uptime = (NSTime::nowRelative() - status.startedAt).toInt64() / 1000000;
        snapshot.olderProgram = _os->programReplaced(status.pid);
    }
    VelkStats stats;
    if (snapshot.hasProcess && _cpuStats->velkStats(name, stats) && stats.pid == status.pid) {
        snapshot.residentMemory = stats.status.vmRss;
        snapshot.threads = stats.status.threads;
    }
    return snapshot;
}

std::vector<InstanceSnapshot> VelkManager::instanceSnapshots(const std::vector<std::string>& configured,
                                                             bool showLeft) {
    // The starting period is a timer of the state machine: one that is over
    // by now is applied before reading, whether or not the monitor has run.
    const Clock::time_point now = _os->now();
    for (auto& item : _processes) {
        if (item.second->state == ProcessState::Starting && item.second->startedAt + _startingPeriod <= now) {
            transition(*item.second, Event{Event::PeriodOver});
        }
    }
    std::vector<InstanceSnapshot> snapshots;
    snapshots.reserve(configured.size());
    std::unordered_set<std::string> seen;
    for (const std::string& name : configured) {
        if (seen.insert(name).second) {
            snapshots.push_back(snapshotOf(name));
        }
    }
    std::vector<std::string> leaving;
    for (const auto& entry : _leaving) {
        if (entry->hasProcess() && seen.insert(entry->name).second) {
            leaving.push_back(entry->name);
        }
    }
    std::sort(leaving.begin(), leaving.end());
    for (const std::string& name : leaving) {
        snapshots.push_back(snapshotOf(name));
    }
    if (!showLeft) {
        return snapshots;
    }
    // Names that left the configuration and have no process any more: their
    // last end is shown this once, then the record goes.
    std::vector<std::string> left;
    for (const auto& record : _statuses) {
        if (!seen.count(record.first) && !_processes.count(record.first)) {
            left.push_back(record.first);
        }
    }
    std::sort(left.begin(), left.end());
    for (const std::string& name : left) {
        snapshots.push_back(snapshotOf(name));
        _statuses.erase(name);
    }
    return snapshots;
}
