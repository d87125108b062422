// The result of the last launch or apply task ("launchStatus"). Each apply
// task takes a ticket when it is posted and publishes its result with it when
// it ends; a later task supersedes an earlier one. Readers never wait for a
// task: latest() tells the stored value and whether a task is still running.
// Thread-safe; its lock is taken after every other lock and held only to copy.
#pragma once

#include <json/json.h>
#include <qarn/QarnThreadSafety.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>

class LaunchResult {
public:
    struct Snapshot {
        Json::Value value;     // the last finished task's result (or the start-up launch's)
        bool pending = false;  // a task posted later has not finished yet
    };

    // A task is about to be posted: returns its ticket.
    uint64_t begin() EXCLUDES(_mutex);
    // The task of `ticket` ended with `value`; ignored when a later task has
    // begun since. A task that ends without a result finishes with the
    // previous value, so that nothing stays pending for ever.
    void finish(uint64_t ticket, const Json::Value& value) EXCLUDES(_mutex);
    // Sets the value directly (the start-up launch).
    void set(const Json::Value& value) EXCLUDES(_mutex);

    // Without waiting.
    Snapshot latest() const EXCLUDES(_mutex);
    Json::Value current() const EXCLUDES(_mutex) { return latest().value; }
    // Waits up to `deadline` for a pending task, then returns the value.
    Json::Value fetch(std::chrono::milliseconds deadline = std::chrono::seconds(30)) EXCLUDES(_mutex);

private:
    mutable QarnMutex _mutex;
    std::condition_variable _finished;
    Json::Value _value GUARDED_BY(_mutex);
    uint64_t _begun GUARDED_BY(_mutex) = 0;
    uint64_t _ended GUARDED_BY(_mutex) = 0;
};
