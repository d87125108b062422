// The command line of one transcoder instance, built from its instance object
// and the supervisor's options. Compared with the running process's list on
// every apply: equal means reload, different means restart.
#pragma once

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

#include "SupervisorOptions.h"

class VideoRouter;

// First: the argument vector ("velk" first). Second: extra environment entries,
// always empty.
typedef std::pair<std::vector<std::string>, std::vector<std::string>> StartupListType;

// With balancing in force this attaches the instance to a GPU in the router
// (taking the router's lock) and may throw the router's error; a key of the
// wrong type throws the JSON library's error. Caller holds the manager lock.
StartupListType createProcessStartupList(const Json::Value& instance, const SupervisorOptions& options,
                                         VideoRouter& router);
