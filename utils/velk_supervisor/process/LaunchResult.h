// The result of the last launch or apply task ("launchStatus"): a pending
// future until someone fetches it, then the stored value. Thread-safe.
#pragma once

#include <json/json.h>

#include <future>
#include <mutex>

class LaunchResult {
public:
    // A later pending task replaces an earlier one that was never fetched.
    void setPending(std::future<Json::Value> future);
    void set(const Json::Value& value);
    // Waits for a pending task, keeps its result, and returns the current value.
    Json::Value fetch();
    // The stored value without waiting.
    Json::Value current();

private:
    std::mutex _mutex;
    std::future<Json::Value> _future;  // guarded by _mutex
    Json::Value _status;               // guarded by _mutex
};
