// The parsed command line shared read-only (by shared ownership) by the web
// server and the process manager once start-up is done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct SupervisorOptions {
    std::string dbusAddress = "session";
    bool forceRestart = false;
    bool syslog = false;  // copy of the logger's syslog switch
    std::string errorFile;
    std::string logFile;
    std::string configName = "transcoder";
    std::string nvidiaPciBusId;
    bool nvidiaBalancing = false;
    std::optional<uint64_t> softMemoryLimit;  // bytes
    std::optional<uint64_t> hardMemoryLimit;  // bytes
    std::optional<uint64_t> maxRssMemory;     // bytes
    uint64_t shotsLoadCount = 5;              // stored only
};
