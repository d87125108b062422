// Reloading the configuration file on request (SIGHUP): its content is stored
// and applied exactly as a "save" of it would be, with the same apply task,
// launch result and log lines. A file that cannot be read or parsed, or that a
// "save" would refuse, is logged as not applied and changes nothing.
#pragma once

#include <functional>

#include "process/ApplyTask.h"

// Waits for the store's exclusive lock: call it on a task-pool thread, holding
// no lock. `done` runs once what the reload started has finished: on the pool
// thread after the apply task, or before returning when nothing was applied.
void reloadConfiguration(const ApplyContext& context, const std::function<void()>& done);
