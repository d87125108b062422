// The launch tasks that turn the stored configuration into running instances.
// They run on a task-pool thread.
#pragma once

#include <json/json.h>

#include <atomic>
#include <set>
#include <string>

#include "SupervisorConfig.h"
#include "SupervisorOptions.h"

class VelkManager;

// The instance object for a configuration whose root is an object.
Json::Value makeSingleInstance(const Json::Value& root, const SupervisorOptions& options);

// The instance object the stored configuration gives `name` (the single
// instance of an object root, or the array element of that name), or null when
// it configures none. The caller holds the store's lock shared.
Json::Value configuredInstance(const SupervisorConfig& config, const SupervisorOptions& options,
                               const std::string& name) REQUIRES_SHARED(config.mutex());

// Creates the instance of the array element at `index`, or reconfigures it
// when it runs already, under the manager's lock, and stores its process id (0
// when none) or the error text under its name in `result`. An element whose
// name is unusable or repeats one of `seen` (the names of the elements before
// it) is logged and skipped. The reconfiguration gets its own log line only
// with `reportReconfigure`.
void launchElement(VelkManager& manager, const Json::Value& element, unsigned index,
                   std::set<std::string>& seen, bool reportReconfigure, Json::Value& result);

// Start-up launch: every configured instance in order. Takes the store's lock
// shared and the manager's lock per instance. Returns name -> pid (0 when none
// started) or the error text of that instance. Once `stop` is set no further
// instance is started, so that shutdown does not wait for a long launch.
Json::Value runStartupLaunch(SupervisorConfig& config, VelkManager& manager, const SupervisorOptions& options,
                             const std::atomic<bool>* stop = nullptr);
