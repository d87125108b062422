#include "handover/SupervisorHandover.h"

#include <limits.h>
#include <qarn/QarnLogger.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ServiceNotify.h"
#include "SupervisorSignals.h"
#include "WebServer.h"
#include "handover/HandoverFile.h"
#include "process/SpawnThread.h"
#include "process/VelkManager.h"

namespace {

// How long the task pool may take to finish what it was given.
const std::chrono::seconds kPoolRestDeadline(30);

std::string currentProgram() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
        return std::string();
    }
    std::string program(path, static_cast<size_t>(n));
    // This image's file was replaced already (an upgrade that came before this start).
    const std::string deleted = " (deleted)";
    if (program.size() > deleted.size() &&
        program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0) {
        program.resize(program.size() - deleted.size());
    }
    return program;
}

}  // namespace

SupervisorHandover::SupervisorHandover(int argc, char** argv, std::string statePath)
    : _program(currentProgram()), _statePath(std::move(statePath)), _runPath(RunFile::defaultPath()) {
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (i > 0 && argument.compare(0, strlen(kStateOption), kStateOption) == 0) {
            continue;
        }
        _arguments.push_back(argument);
    }
}

std::vector<std::string> SupervisorHandover::execArguments() const {
    std::vector<std::string> arguments = _arguments;
    arguments.push_back(kStateOption + _statePath);
    return arguments;
}

void SupervisorHandover::announce(bool handedOver) {
    RunFileState previous;
    if (handedOver && RunFile::read(_runPath, previous) && previous.pid == getpid()) {
        _run = previous;
        ++_run.handovers;
    }
    _run.pid = getpid();
    RunFile::write(_runPath, _run);
}

void SupervisorHandover::removeRunFile() {
    RunFileState current;
    if (RunFile::read(_runPath, current) && current.pid == getpid()) {
        unlink(_runPath.c_str());
    }
}

void SupervisorHandover::failed(const std::string& why) {
    QARN_ERR("Cannot hand over to \"%s\": %s; the running supervisor carries on", _program.c_str(),
             why.c_str());
    ++_run.failures;
    RunFile::write(_runPath, _run);
}

void SupervisorHandover::run(WebServer& webServer, SpawnThread& spawnThread,
                             const std::function<void()>& pauseDispatch,
                             const std::function<void()>& resumeDispatch) {
    if (_program.empty() || access(_program.c_str(), X_OK) != 0) {
        failed(_program.empty() ? std::string("the program file is unknown") : strerror(errno));
        return;
    }
    QARN_INF("Handing over to a new image of \"%s\"", _program.c_str());

    // The preparer stops the listeners and the pool and holds the process
    // manager's lock until the exec, while this thread goes on serving spawns
    // (a restart in progress may be waiting for one while it holds that lock).
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;    // guarded by mutex
    bool done = false;     // guarded by mutex: the preparer gave up, or was released
    bool release = false;  // guarded by mutex
    std::string error;     // written by the preparer before `done` or `ready`
    std::thread preparer([&] {
        auto giveUp = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        };
        if (!webServer.pauseForHandover(kPoolRestDeadline)) {
            error = "the task pool did not finish its tasks in time";
            giveUp();
            spawnThread.wake();
            return;
        }
        // From here on the instances' calls wait for the next image (a
        // configuration fetch seen after the snapshot would be lost).
        pauseDispatch();
        {
            QarnLock managerLock(webServer.velkManager().mutex());
            const Json::Value state = webServer.handoverState();
            if (!HandoverFile::write(_statePath, state, error)) {
                giveUp();
            } else {
                std::unique_lock<std::mutex> lock(mutex);
                ready = true;
                spawnThread.wake();
                changed.wait(lock, [&] { return release; });
                done = true;
            }
        }
        spawnThread.wake();
        webServer.resumeAfterHandover();
    });
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (ready || done) {
                break;
            }
        }
        spawnThread.serve(SpawnThread::Clock::now() + std::chrono::seconds(1));
    }
    bool prepared;
    {
        std::lock_guard<std::mutex> lock(mutex);
        prepared = ready;
    }
    if (prepared) {
        std::vector<std::string> arguments = execArguments();
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(&argument[0]);
        }
        argv.push_back(nullptr);
        ServiceNotify::reloading();
        // What arrives until the new image has its handlers waits for them.
        blockSupervisorSignals(true);
        execv(_program.c_str(), argv.data());
        error = strerror(errno);
        blockSupervisorSignals(false);
        unlink(_statePath.c_str());
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        changed.notify_all();
    }
    preparer.join();
    resumeDispatch();
    failed(error);
    if (prepared) {
        ServiceNotify::ready();
    }
}
