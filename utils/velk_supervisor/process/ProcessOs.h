// The process manager's seam to the operating system: starting a child, its
// handle (a pidfd: a signal through it can never reach a pid that was reaped
// and reused), its process group, waiting for children and the clock. The
// manager reaches processes only through this, so the restart rules,
// back-off, deadlines and shutdown can be driven by a table in tests.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "process/VelkSpawner.h"

class ProcessOs {
public:
    typedef std::chrono::steady_clock Clock;

    struct Spawned {
        pid_t pid = -1;  // -1: no child (error set)
        int handle = -1;
        int error = 0;
        std::string execFailure;  // why the program could not be executed (the child ends with 1), else ""
        int errorPipe = -1;       // read end of the child's standard error (non-blocking), -1 without
    };
    enum class Change { None, Ended, StoppedOrContinued };

    virtual ~ProcessOs() = default;

    // Starts the child on the calling thread (its parent-death signal follows
    // that thread) and opens its handle.
    virtual Spawned spawn(const SpawnRequest& request) = 0;
    // Opens a handle to `pid`, a child this process already has (one that a
    // previous program image of it started). -1 with `error` set when there is
    // no such child.
    virtual int adopt(pid_t pid, int& error) {
        (void)pid;
        error = ENOSYS;
        return -1;
    }
    // Whether the program file the process runs has been replaced (or
    // removed) since it started, as an upgrade does.
    virtual bool programReplaced(pid_t pid) {
        (void)pid;
        return false;
    }
    // 0, or the errno of the failure.
    virtual int signal(int handle, int sig) = 0;
    virtual int signalGroup(pid_t group, int sig) = 0;
    // What happened to the child, without waiting. An end is only looked at
    // (the child stays a zombie, its pid and process group reserved) until
    // release(); a stop or continue is consumed. `status` as waitpid gives it.
    virtual Change poll(int handle, int& status) = 0;
    // Reaps the ended child and closes its handle.
    virtual void release(int handle) = 0;
    // Returns when one of `handles` ends, wake() is called, or at `until`.
    virtual void wait(const std::vector<int>& handles, Clock::time_point until) = 0;
    virtual void wake() = 0;
    virtual Clock::time_point now() = 0;
};

// The real one: pidfd_open, pidfd_send_signal, waitid(P_PIDFD), poll and an eventfd.
std::shared_ptr<ProcessOs> makeLinuxProcessOs();
