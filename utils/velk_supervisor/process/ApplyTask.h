// The apply task: turns the newly stored configuration into running instances.
// Runs on a task-pool thread; takes the store's lock shared for its whole run
// and the process manager's lock per step.
#pragma once

#include <json/json.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

#include "SupervisorOptions.h"

class LaunchResult;
class SupervisorConfig;
class VelkManager;

// Returns instance name -> pid (0 when none started) or that instance's error
// text; for a document that is neither an array nor an object, `previous`.
Json::Value runApplyTask(SupervisorConfig& config, VelkManager& manager, const SupervisorOptions& options,
                         const Json::Value& previous);

// What storing a new configuration document came to.
enum class StoreOutcome {
    Unchanged,  // same hash as the stored one: nothing stored or started
    Applying,   // stored; the apply task is posted
    NotStored,  // the store could not write it; the applied flag is cleared
    Conflict,   // made from another version than the stored one: nothing stored or started
};

// The objects a "save" works on; all outlive the posted task.
struct ApplyContext {
    SupervisorConfig& config;
    VelkManager& manager;
    const SupervisorOptions& options;
    boost::asio::io_context& taskPool;
    LaunchResult& launchResult;
};

// Posts the apply task for the stored configuration; its result becomes the
// pending launch result. `afterApply`, when given, runs on the pool thread
// once the task has finished.
void postApplyTask(const ApplyContext& context, std::function<void()> afterApply = nullptr);

// Stores `document` as the new configuration and applies it, as a "save" does:
// under the store's exclusive lock hashes it, compares, sets the applied flag
// and stores it when it differs; then posts the apply task, whose result becomes
// the pending launch result. `afterApply`, when given, runs on the pool thread
// once the task has finished. `currentHash` receives the hash stored before the
// call; `notStored`, when given, the reason for NotStored. With `baseHash`,
// a stored hash other than it is a Conflict. Errors of the JSON library
// propagate; the lock is then released.
StoreOutcome storeAndApply(const ApplyContext& context, const Json::Value& document, std::string& currentHash,
                           std::function<void()> afterApply = nullptr, std::string* notStored = nullptr,
                           const std::string* baseHash = nullptr);
