// One velk_standin child started with the command line the supervisor builds
// for an instance, reporting into its own temporary directory.
#pragma once

#include <json/json.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"

class StandinProcess {
public:
    // argv[0] is "velk" as the supervisor passes it; `asLimit` sets RLIMIT_AS
    // (soft = hard) before exec; `preload` becomes LD_PRELOAD.
    StandinProcess(const std::string& name, const std::string& busAddress,
                   std::optional<rlim_t> asLimit = std::nullopt,
                   std::optional<std::string> preload = std::nullopt);
    ~StandinProcess();  // kills a child that is still running

    pid_t pid() const { return _pid; }
    const std::vector<std::string>& argv() const { return _argv; }

    // The report lines so far, parsed.
    std::vector<Json::Value> report() const;
    // Waits until the report holds `count` lines of `event`; false after `timeout`.
    bool waitForEvent(const std::string& event, size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Reaps the child; its wait status, or -1 after `timeout`.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    testkit::TempDir _dir{"qarnstandin."};
    std::string _reportPath;
    std::vector<std::string> _argv;
    pid_t _pid = -1;
    bool _reaped = false;
};
