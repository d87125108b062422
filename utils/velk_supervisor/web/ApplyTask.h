// The apply task: turns the newly stored configuration into running instances.
// Runs on a task-pool thread; takes the store's lock shared for its whole run
// and the process manager's lock per step.
#pragma once

#include <json/json.h>

#include "SupervisorOptions.h"

class SupervisorConfig;
class VelkManager;

// Returns instance name -> pid (0 when none started) or that instance's error
// text; for a document that is neither an array nor an object, `previous`.
Json::Value runApplyTask(SupervisorConfig& config, VelkManager& manager, const SupervisorOptions& options,
                         const Json::Value& previous);
