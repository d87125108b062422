// One running transcoder instance in the process manager's table. Guarded by the
// manager's lock.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "process/RestartBackoff.h"
#include "process/StartupList.h"

class DBusCoreProxy;

// (soft, hard) RLIMIT_AS values.
typedef std::pair<rlim_t, rlim_t> VirtualMemoryLimit;

struct ProcessEntry {
    pid_t pid = 0;            // 0 while a delayed restart waits (backoff.waitingUntil set)
    std::string programPath;  // searched on PATH when it has no slash
    StartupListType startupList;
    std::shared_ptr<DBusCoreProxy> proxy;  // absent when the manager has no bus
    bool restartRequested = false;
    std::optional<bool> forceRestart;  // absent: the supervisor's option
    std::optional<VirtualMemoryLimit> virtualMemoryLimit;
    std::optional<uint64_t> maxRssMemory;  // bytes
    RestartBackoff backoff;
};
