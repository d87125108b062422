/*
 * Keeps host and per-instance figures behind two locks: _mutex guards the per-name instance
 * records, and _sampleMutex guards the sampled network, CPU and GPU values. An update reads
 * network counters, CPU usage, each instance's status and GPU stats, then stamps the update time.
 * The fill and accessor methods read under the matching lock. addVelk registers a name with its
 * pid and eraseVelk drops it.
 */
#include "stats/CPUStats.h"

#include <climits>

#include "video/VideoControl.h"

void CPUStats::addVelk(const std::string& name, pid_t pid) {
    std::lock_guard<std::mutex> lock(_mutex);
    // operator[] creates the record for a new name, and the reset clears a previous pid's figures
    // so they never show under the new one.
    VelkStats& stats = _instances[name];
    stats = VelkStats();
    stats.pid = pid;
}

void CPUStats::eraseVelk(const std::string& name) {
    std::lock_guard<std::mutex> lock(_mutex);
    _instances.erase(name);
}

bool CPUStats::velkStats(const std::string& name, VelkStats& out) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _instances.find(name);
    if (it == _instances.end()) {
        return false;
    }
    out = it->second;
    return true;
}

void CPUStats::updateStats() {
    std::lock_guard<std::mutex> lock(_sampleMutex);
    updateStatsLocked();
}

void CPUStats::updateStatsIfStale() {
    std::lock_guard<std::mutex> lock(_sampleMutex);
    // Refreshes only after more than 1000 ms: last update at 5000 ms, now 5800 skips, now 6001
    // refreshes.
    if (NSTime::nowRelative().toMs() - _lastUpdateTime.toMs() > 1000) {
        updateStatsLocked();
    }
}

NSTime CPUStats::getLastUpdateTime() {
    std::lock_guard<std::mutex> lock(_sampleMutex);
    return _lastUpdateTime;
}

float CPUStats::cpuUsage() {
    std::lock_guard<std::mutex> lock(_sampleMutex);
    return _cpuUsage;
}

std::vector<QarnNvidiaDeviceStat> CPUStats::gpus() {
    std::lock_guard<std::mutex> lock(_sampleMutex);
    return _gpus;
}

void CPUStats::updateStatsLocked() {
    // The previous interface counters and both sample times are kept, because fillPlatform derives
    // bitrates from the difference. The map is cleared because its moved-from contents are
    // unspecified.
    _previousNetwork = std::move(_network);
    _network.clear();
    _previousNetworkSampleTime = _networkSampleTime;
    _networkSampleTime = NSTime::nowRelative();
    ProcInfo::getNetworkInterfacesStatus(_network, _sources.netDevPath.c_str());

    _cpuUsage = ProcInfo::getCpuUsage(_sources.statPath.c_str());
    // The average keeps at most one CPU sample per monotonic second.
    _cpuUsageAverage.set(_cpuUsage);

    updateInstances();

    if (isNVMLLoaded()) {
        updateNvidiaStats(_gpus);
    }
    // Stamped after all reads, so the staleness check counts from the end of the last update.
    _lastUpdateTime = NSTime::nowRelative();
}

// Reads /proc without the map's lock, which a restart takes to register its
// new pid: the pids are copied, read, and each result is stored only when
// its record still has that pid.
void CPUStats::updateInstances() {
    std::vector<std::pair<std::string, VelkStats>> sampled;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        sampled.assign(_instances.begin(), _instances.end());
    }
    for (auto& item : sampled) {
        // Starts from the previous values, which an unreadable status keeps.
        ProcInfo::getProcStatus(item.second.pid, item.second.status, _sources.procRoot.c_str());
    }
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& item : sampled) {
        auto it = _instances.find(item.first);
        // A record erased or given a new pid during the read keeps its own values, so an ended
        // process's status is never stored against its replacement.
        if (it != _instances.end() && it->second.pid == item.second.pid) {
            it->second.status = item.second.status;
        }
    }
}

int CPUStats::bitrate(uint64_t current, uint64_t previous) const {
    int64_t ms = _networkSampleTime.toMs() - _previousNetworkSampleTime.toMs();
    // A counter that went back (reset or wrapped) gives no rate rather than a huge one.
    if (ms <= 0 || current < previous) {
        return 0;
    }
    // Bytes become bits per second: 125000 bytes over 500 ms gives 125000 × 8 / 0.5 = 2000000,
    // with anything at or above INT_MAX clamped.
    double rate = static_cast<double>(current - previous) * 8.0 / (static_cast<double>(ms) / 1000.0);
    return rate >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(rate);
}

void CPUStats::fillPlatform(Json::Value& object) {
    std::lock_guard<std::mutex> lock(_sampleMutex);
    // The timestamp comes from the wall clock, while uptime is whole seconds of the monotonic
    // clock.
    object["current_timestamp"] = static_cast<Json::UInt>(NSTime::now().toTimeT());
    object["uptime"] = static_cast<Json::UInt>(NSTime::nowRelative().toTimeT());
    object["cpu_usage"] = static_cast<double>(_cpuUsage);
    object["cpu_usage_average"] = _cpuUsageAverage.getAverage();
    object["free_memory"] = static_cast<Json::UInt64>(ProcInfo::getFreeMemory());
    Json::Value interfaces(Json::objectValue);
    for (const auto& item : _network) {
        const NetworkInterfaceStatus& current = item.second;
        auto previous = _previousNetwork.find(item.first);
        bool hasPrevious = previous != _previousNetwork.end();
        Json::Value rx(Json::objectValue);
        rx["bytes"] = static_cast<Json::UInt64>(current.rxBytes);
        rx["packets"] = static_cast<Json::UInt64>(current.rxPackets);
        rx["errors"] = static_cast<Json::UInt>(current.rxErrors);
        // An interface absent from the previous sample has no earlier counter, so its bitrate is
        // 0.
        rx["bitrate"] = hasPrevious ? bitrate(current.rxBytes, previous->second.rxBytes) : 0;
        Json::Value tx(Json::objectValue);
        tx["bytes"] = static_cast<Json::UInt64>(current.txBytes);
        tx["packets"] = static_cast<Json::UInt64>(current.txPackets);
        tx["errors"] = static_cast<Json::UInt>(current.txErrors);
        tx["bitrate"] = hasPrevious ? bitrate(current.txBytes, previous->second.txBytes) : 0;
        Json::Value entry(Json::objectValue);
        entry["ip"] = current.ip;
        entry["netmask"] = current.netmask;
        entry["rx"] = rx;
        entry["tx"] = tx;
        interfaces[item.first] = entry;
    }
    object["interfaces"] = interfaces;
}

void CPUStats::fillHardware(Json::Value& value) {
    std::lock_guard<std::mutex> lock(_sampleMutex);
    for (const QarnNvidiaDeviceStat& gpu : _gpus) {
        value.append(nvidiaDeviceJson(gpu));
    }
}

void CPUStats::fillVelk(const std::string& name, Json::Value& object) {
    // Only the instance lock is taken here, and an unknown name leaves the object unchanged.
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _instances.find(name);
    if (it == _instances.end()) {
        return;
    }
    object["velk_app_memory"] = static_cast<Json::UInt64>(it->second.status.vmRss);
    object["velk_threads_count"] = static_cast<Json::Int>(it->second.status.threads);
}
