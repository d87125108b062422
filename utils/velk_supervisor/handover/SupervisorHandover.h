// Hands the supervisor over to a fresh image of its program file in the same
// process (SIGUSR2, or the command line's hand-over request): the listeners
// stop, the task pool comes to rest, the state (instances, their history, the
// login sessions) is written to the hand-over file under the process
// manager's lock, and the program is executed again with an argument naming
// that file. The children stay: they are children of this process, and their
// parent-death signal follows the thread that forked them, which is this one
// (the spawn thread, see process/SpawnThread.h) and which survives the exec.
//
// When the program file cannot be executed nothing stops, or everything runs
// again: the running image logs why and carries on.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "handover/RunFile.h"

class SpawnThread;
class WebServer;

class SupervisorHandover {
public:
    static constexpr const char* kStateOption = "--handover-state=";

    // Remembers the program file as it is now (a package upgrade replaces the
    // file under the same path) and the arguments, without an earlier
    // hand-over's state argument.
    SupervisorHandover(int argc, char** argv, std::string statePath);

    const std::string& program() const { return _program; }
    // The argument vector of the exec: the arguments, then the state argument.
    std::vector<std::string> execArguments() const;

    // The run file tells the command line this process runs; `handedOver`:
    // this image was started by a hand-over of the same process.
    void announce(bool handedOver);
    void removeRunFile();

    // Call on the spawn thread (main). `pauseDispatch`/`resumeDispatch` stop
    // and restart the D-Bus dispatch thread. Returns only when the hand-over
    // did not happen; why is logged and the run file counts it.
    void run(WebServer& webServer, SpawnThread& spawnThread, const std::function<void()>& pauseDispatch,
             const std::function<void()>& resumeDispatch);

private:
    void failed(const std::string& why);

    std::string _program;
    std::vector<std::string> _arguments;
    std::string _statePath;
    std::string _runPath;
    RunFileState _run;
};
