// The command line's hand-over request ("velk_supervisor --reexec"), for the
// package's maintainer scripts: finds the running supervisor through its run
// file, sends it SIGUSR2 and waits until it tells the outcome there.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

namespace HandoverRequest {

constexpr int kHandedOver = 0;
constexpr int kFailed = 1;
constexpr int kNotRunning = 3;  // nothing to hand over: start the service normally

// Returns one of the statuses above; writes one line saying what happened
// (to `out` on success, to `err` otherwise).
int request(const std::string& runPath, std::chrono::milliseconds timeout, std::ostream& out,
            std::ostream& err);

}  // namespace HandoverRequest
