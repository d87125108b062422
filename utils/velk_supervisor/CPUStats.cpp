/*
 * Holds one VelkStats record per instance name behind a single mutex; readers get a copy, so no
 * reference escapes the lock.
 */
#include "CPUStats.h"

void CPUStats::addVelk(const std::string& name, pid_t pid) {
    std::lock_guard<std::mutex> lock(_mutex);
    VelkStats& stats = _instances[name];
    // A repeated name starts again from fresh stats, keeping only the new pid.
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
