// The statistics calls to instances ("com.qarn.velk.Core" getJsonStatistics).
// They go over a connection of their own, opened by qarnDBusConnect, that
// nothing else uses or dispatches: every call is sent at once and the replies
// are collected together, so one hung instance costs the caller one time-out,
// not one per instance, and never holds up another connection's users.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct InstanceStatisticsAnswer {
    bool ok = false;
    std::string text;   // the reply's string when ok
    std::string error;  // the D-Bus error text otherwise
};

// Opens the statistics connection to the bus `selector` names ("session",
// "system" or an address), replacing an earlier one. Throws std::runtime_error
// with the library's text when the bus cannot be reached.
void qarnDBusOpenStatistics(const std::string& selector);

// Calls getJsonStatistics on every bus name at once and waits for all replies,
// at most `timeout` in all, writing included (a stopped bus daemon costs the
// time-out, no more); a call without a reply by then gets the library's
// no-reply error. The bus does not start a missing instance (no auto-start). The bus names must be valid.
// Without a statistics connection every answer is an error. Safe from any thread (callers take turns).
std::vector<InstanceStatisticsAnswer> qarnDBusCallStatistics(const std::vector<std::string>& busNames,
                                                             std::chrono::milliseconds timeout);
