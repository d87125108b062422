// A private dbus-daemon for one test: session-like policy, a unique socket in
// a temporary directory, killed (and the directory removed) on destruction.
#pragma once

#include <sys/types.h>

#include <string>

#include "TempDir.h"

class PrivateBus {
public:
    // Starts the daemon; throws std::runtime_error when it does not come up.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The address to connect to, e.g. "unix:path=/tmp/qarnbus.XXXXXX/bus,guid=...".
    const std::string& address() const { return _address; }
    pid_t pid() const { return _pid; }

private:
    testkit::TempDir _dir{"qarnbus."};
    std::string _address;
    pid_t _pid = -1;
};
