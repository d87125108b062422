// Spreads transcoder instances over the GPUs: each GPU carries the sum of the
// scores of the instances on it, and a new instance goes to the GPU with the
// lowest sum. The device table is filled once by nvidiaStartup (before other
// threads start); every other operation requires the caller to hold mutex().
#pragma once

#include <json/json.h>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

struct NvidiaVideoEntry {
    std::string pciBusId;     // NVML's extended bus id text
    uint64_t finalScore = 0;  // sum of the scores of the instances on it
};

struct VelkVideoEntry {
    std::string pciBusId;  // the device the instance is on
    uint64_t score = 0;    // its current score
};

struct NvidiaVideoHashedTag {};
struct NvidiaVideoOrderedTag {};

typedef boost::multi_index_container<
    NvidiaVideoEntry,
    boost::multi_index::indexed_by<
        boost::multi_index::hashed_unique<
            boost::multi_index::tag<NvidiaVideoHashedTag>,
            boost::multi_index::member<NvidiaVideoEntry, std::string, &NvidiaVideoEntry::pciBusId>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<NvidiaVideoOrderedTag>,
            boost::multi_index::member<NvidiaVideoEntry, uint64_t, &NvidiaVideoEntry::finalScore>>>>
    NvidiaVideoContainer;

class VideoRouter {
public:
    // Fills the device table from NVML. Throws std::runtime_error when NVML
    // was not loaded; false (logged) when an NVML call fails.
    bool nvidiaStartup();

    // The load score of one instance configuration document ("velk_config").
    // Throws the JSON library's error on a value that is not an unsigned number.
    static uint64_t getNvidiaScore(const Json::Value& velkConfig);

    // Assigns `name` (or keeps it on its GPU) with `score`; returns the bus id
    // of its GPU. Throws std::runtime_error when there is no GPU.
    std::string nvidiaAttach(const std::string& name, uint64_t score);
    // Removes the assignment of `name`, if any.
    void detach(const std::string& name);

    std::mutex& mutex() { return _mutex; }

    // Read access for statistics and tests; caller holds mutex().
    const NvidiaVideoContainer& devices() const { return _devices; }
    const std::unordered_map<std::string, VelkVideoEntry>& assignments() const { return _velkEntries; }

    // Adds a device with score 0 unless its bus id is known (what
    // nvidiaStartup does per device). Caller holds mutex().
    void addDevice(const std::string& pciBusId);

private:
    void resetNvidiaTable(const VelkVideoEntry& entry, uint64_t newScore);

    NvidiaVideoContainer _devices;                                 // guarded by _mutex
    std::unordered_map<std::string, VelkVideoEntry> _velkEntries;  // guarded by _mutex
    std::mutex _mutex;
};
