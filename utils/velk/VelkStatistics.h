// The statistics document that getJsonStatistics answers, and the GPU load reported to the
// supervisor. Used by the main thread only; it reads the pipeline's counters (atomics) and never
// waits on the pipeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "Transcoder.h"
#include "VelkCounters.h"

class VelkStatistics {
public:
    VelkStatistics(std::string name, const std::atomic<uint64_t>& progress, int64_t startUs);

    // The pipeline whose counters are read; null while there is none.
    void attach(const Transcoder* transcoder);
    // Samples the counters for the rates; about once a second.
    void tick(int64_t nowUs);
    // The document, as JSON text.
    std::string document(int reloads, int64_t nowUs) const;
    // Why the last reload's document was refused ("config_error"); empty once one is taken.
    void setConfigError(const std::string& error) { _configError = error; }
    // Encoded pixels per second of the NVIDIA outputs; false until every output has a rate.
    bool deviceLoad(uint64_t& load) const;

private:
    double rate(const void* counter, const char* what) const;

    const std::string _name;
    const std::atomic<uint64_t>& _progress;
    const int64_t _startUs;
    const Transcoder* _transcoder = nullptr;
    std::map<std::pair<const void*, std::string>, RateMeter> _meters;
    std::string _configError;
};
