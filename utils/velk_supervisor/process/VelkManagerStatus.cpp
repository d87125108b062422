// The process manager's status records: kept as instances are spawned, reaped
// and restarted, read for the operator's status and metrics. Every function
// here runs with the manager's lock held; reading never signals or calls an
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

void VelkManager::noteEnd(const std::string& name, int status, const char* text, bool restarted) {
    _statuses[name].ended(status, text, restarted);
}

void VelkManager::noteExiting(const std::string& name) {
    _statuses[name].exiting = true;
}

void VelkManager::noteExitingEnd(const std::string& name, pid_t pid, int status) {
    auto it = _statuses.find(name);
    // The name may have been started anew while its old process was exiting.
    if (it == _statuses.end() || !it->second.exiting || it->second.pid != pid) {
        return;
    }
    it->second.ended(status, "", false);
    it->second.exiting = false;
}

InstanceSnapshot VelkManager::snapshotOf(const std::string& name) {
    InstanceSnapshot snapshot;
    snapshot.name = name;
    auto record = _statuses.find(name);
    if (record == _statuses.end()) {
        return snapshot;  // configured but never started: "exited" without a last end
    }
    const InstanceStatus& status = record->second;
    snapshot.restarts = status.restarts;
    snapshot.lastEnd = status.lastEnd;
    auto entry = _processes.find(name);
    if (entry == _processes.end()) {
        snapshot.state = status.exiting && status.pid > 0 ? InstanceState::kStopping : InstanceState::kExited;
    } else {
        const ProcessEntry& process = entry->second;
        snapshot.gpu = busIdOf(process.startupList);
        const int64_t age = (NSTime::nowRelative() - status.startedAt).toInt64();
        if (process.backoff.waitingUntil) {
            snapshot.state = InstanceState::kBackoff;  // no process until the delayed restart
        } else if (process.restartRequested) {
            snapshot.state = InstanceState::kStopping;
        } else {
            snapshot.state = age < _startingPeriodUs ? InstanceState::kStarting : InstanceState::kRunning;
        }
    }
    if (status.pid > 0) {
        snapshot.pid = status.pid;
        snapshot.startTime = status.startTime;
        snapshot.uptime = (NSTime::nowRelative() - status.startedAt).toInt64() / 1000000;
    }
    VelkStats stats;
    if (_cpuStats->velkStats(name, stats) && stats.pid == status.pid) {
        snapshot.residentMemory = stats.status.vmRss;
        snapshot.threads = stats.status.threads;
    }
    return snapshot;
}

std::vector<InstanceSnapshot> VelkManager::instanceSnapshots(const std::vector<std::string>& configured) {
    std::vector<InstanceSnapshot> snapshots;
    snapshots.reserve(configured.size());
    std::unordered_set<std::string> seen;
    for (const std::string& name : configured) {
        if (seen.insert(name).second) {
            snapshots.push_back(snapshotOf(name));
        }
    }
    std::vector<std::string> leaving;
    for (const auto& item : _exitingProcesses) {
        if (seen.insert(item.second).second) {
            leaving.push_back(item.second);
        }
    }
    std::sort(leaving.begin(), leaving.end());
    for (const std::string& name : leaving) {
        snapshots.push_back(snapshotOf(name));
    }
    return snapshots;
}
