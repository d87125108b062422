// Statistics of the host, its GPUs and every running instance, sampled on
// demand (the statistics request takes at most one sample per second).
//
// The process manager registers each started instance and removes each
// forgotten one while holding its own lock; this class's lock guards only the
// instance map. updateStats() and the fill operations are called with the
// process manager's lock held, which serialises them.
#pragma once

#include <json/json.h>
#include <qarn/NSTime.h>
#include <qarn/ProcInfo.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "stats/Aproximator.h"
#include "stats/NvidiaDeviceStats.h"

struct VelkStats {
    pid_t pid = 0;
    ProcStatus status;
};

class CPUStats {
public:
    // Where the host is read; other paths let tests feed their own files.
    struct Sources {
        std::string statPath = "/proc/stat";
        std::string netDevPath = "/proc/net/dev";
        std::string procRoot = "/proc";
    };

    CPUStats() = default;
    explicit CPUStats(Sources sources) : _sources(std::move(sources)) {}

    // Records the instance with this pid and a zero status, replacing an older record.
    void addVelk(const std::string& name, pid_t pid);
    void eraseVelk(const std::string& name);
    // Copy of the record; false when the name is not registered.
    bool velkStats(const std::string& name, VelkStats& out);

    // Takes a new sample of the host, the instances and (with NVML loaded) the GPUs.
    void updateStats();
    // Monotonic end of the last sample (0 before the first).
    NSTime getLastUpdateTime() const { return _lastUpdateTime; }
    // Takes a new sample when the last one is more than 1000 ms old, so a burst
    // of requests costs one sample per second.
    void updateStatsIfStale();
    // Host CPU usage of the last sample, percent.
    float cpuUsage() const { return _cpuUsage; }

    void fillPlatform(Json::Value& object);
    // Appends one object per GPU; with no GPU `value` stays as it is (null).
    void fillHardware(Json::Value& value);
    // Memory and threads of the named instance from the last sample.
    void fillVelk(const std::string& name, Json::Value& object);

    // The GPU records, for tests.
    const std::vector<QarnNvidiaDeviceStat>& gpus() const { return _gpus; }

private:
    int bitrate(uint64_t current, uint64_t previous) const;

    std::mutex _mutex;
    std::unordered_map<std::string, VelkStats> _instances;  // guarded by _mutex
    float _cpuUsage = 0;
    Aproximator _cpuUsageAverage{10};
    NSTime _lastUpdateTime;
    NSTime _networkSampleTime;
    NSTime _previousNetworkSampleTime;
    NetworkInterfacesStatus _network;
    NetworkInterfacesStatus _previousNetwork;
    std::vector<QarnNvidiaDeviceStat> _gpus;
    Sources _sources;  // constant after construction
};
