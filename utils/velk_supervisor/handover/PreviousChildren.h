// The children a previous program image of this process left behind, when the
// state that would have let this image take them back cannot be used: they are
// asked to exit (SIGUSR1), killed with their process group when they have not
// ended by the deadline, and reaped, so that none is left unsupervised and
// the instances can be started afresh.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace PreviousChildren {

// The pids of this process's children, from /proc.
std::vector<pid_t> list();

// Ends and reaps every child; returns how many there were.
size_t endAll(std::chrono::milliseconds deadline);

}  // namespace PreviousChildren
