// Statistics of the host, its GPUs and every running instance, sampled on
// demand (the statistics request takes at most one sample per second).
//
// The process manager registers each started instance and removes each
// forgotten one while holding its own lock. This class locks itself and never
// waits for the manager's lock: the instance map has a mutex of its own, held
// only briefly, and the sample of the host and the GPUs has another, so that
// reading /proc and NVML holds neither the manager's lock (which restarts
// need) nor the map's (which they take after the manager's).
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

    // Takes a new sample of the host, the instances and (with NVML loaded) the
    // GPUs. An instance restarted meanwhile keeps its zero record.
    void updateStats();
    // Monotonic end of the last sample (0 before the first).
    NSTime getLastUpdateTime();
    // Takes a new sample when the last one is more than 1000 ms old, so a burst
    // of requests, also from several threads, costs one sample per second.
    void updateStatsIfStale();
    // Host CPU usage of the last sample, percent.
    float cpuUsage();

    void fillPlatform(Json::Value& object);
    // Appends one object per GPU; with no GPU `value` stays as it is (null).
    void fillHardware(Json::Value& value);
    // Memory and threads of the named instance from the last sample.
    void fillVelk(const std::string& name, Json::Value& object);

    // Copy of the GPU records.
    std::vector<QarnNvidiaDeviceStat> gpus();

private:
    void updateStatsLocked();
    void updateInstances();
    int bitrate(uint64_t current, uint64_t previous) const;

    // Taken after the manager's lock, or alone; never with _sampleMutex held
    // in the other order.
    std::mutex _mutex;
    std::unordered_map<std::string, VelkStats> _instances;  // guarded by _mutex
    // Serialises the samples and guards what they store; may be held while
    // taking _mutex, never the other way round.
    std::mutex _sampleMutex;
    float _cpuUsage = 0;                       // guarded by _sampleMutex
    Aproximator _cpuUsageAverage{10};          // guarded by _sampleMutex
    NSTime _lastUpdateTime;                    // guarded by _sampleMutex
    NSTime _networkSampleTime;                 // guarded by _sampleMutex
    NSTime _previousNetworkSampleTime;         // guarded by _sampleMutex
    NetworkInterfacesStatus _network;          // guarded by _sampleMutex
    NetworkInterfacesStatus _previousNetwork;  // guarded by _sampleMutex
    std::vector<QarnNvidiaDeviceStat> _gpus;   // guarded by _sampleMutex
    Sources _sources;                          // constant after construction
};
