/*
 * Keeps one record per instance name and moves it through Starting, Running, Stopping, Backoff and
 * Exited by way of transition(), where each event (launch, end, exit request, reload, deadline,
 * stall and others) changes a record. A monitor thread loops in runOnce(). Under the lock it
 * gathers process handles and the nearest timer, then waits on the OS layer outside the lock. It
 * then polls each handle under the lock and fires due timers through handleChanges(). Records of
 * removed instances move to _leaving until their process ends, and sweep() drops Exited records
 * from both places. Ends are classified by exit code or signal into an immediate restart, a
 * delayed restart or an exit.
 */
#include "process/VelkManager.h"

#include <qarn/NSTime.h>
#include <qarn/QarnLogger.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "CPUStats.h"
#include "process/InstanceNames.h"
#include "process/InstanceSettings.h"
#include "process/StartupList.h"
#include "video/VideoRouter.h"

namespace {

std::string limitText(rlim_t value) {
    // RLIM_INFINITY prints as a word; any other limit prints as its decimal number.
    return value == RLIM_INFINITY ? std::string("infinite") : std::to_string(static_cast<uint64_t>(value));
}

// Limits of an instance: its own keys replace the options' pair entirely.
std::optional<VirtualMemoryLimit> virtualMemoryLimitOf(const InstanceSettings& settings,
                                                       const SupervisorOptions& options) {
    // A missing half takes the other's value: soft 2 GiB alone gives (2 GiB, 2 GiB), hard alone
    // gives (hard, hard); no value at all leaves the result empty.
    std::optional<VirtualMemoryLimit> limit;
    if (options.softMemoryLimit) {
        limit =
            VirtualMemoryLimit(*options.softMemoryLimit,
                               options.hardMemoryLimit ? *options.hardMemoryLimit : *options.softMemoryLimit);
    } else if (options.hardMemoryLimit) {
        limit = VirtualMemoryLimit(*options.hardMemoryLimit, *options.hardMemoryLimit);
    }
    if (settings.softMemoryLimit) {
        limit = VirtualMemoryLimit(*settings.softMemoryLimit, settings.hardMemoryLimit
                                                                  ? *settings.hardMemoryLimit
                                                                  : *settings.softMemoryLimit);
    } else if (settings.hardMemoryLimit) {
        limit = VirtualMemoryLimit(*settings.hardMemoryLimit, *settings.hardMemoryLimit);
    }
    return limit;
}

// Exit codes the transcoder uses on purpose; every other code is a normal end.
struct ExitCodeRule {
    int code;
    const char* reason;  // logged with the pid and name; the operator sees it as the last end
    bool always;         // started again regardless of force restart
};

// Looked up by exact code, and only for a normal exit; the first match wins. An unlisted code
// leaves restart false unless the process was ended as stalled.
const ExitCodeRule kExitCodeRules[] = {
    {1, "Failured exit.", false},
    {17, "Detected CUDA fatal error.", true},
    {18, "Detected CUDA fatal error.", true},
    {19, "Detected NVENC fatal error.", true},
    {225, "Dbus connection failed.", false},
    {226, "Dbus request name failed.", true},
    {241, "Out of virtual memory.", false},
};

bool isStopTypeSignal(int sig) {
    // A process killed by one of these is restarted only if the restart policy allows; an end by
    // any other signal is always restarted.
    return sig == SIGINT || sig == SIGQUIT || sig == SIGABRT || sig == SIGKILL || sig == SIGTERM;
}

}  // namespace

void printLimitReport(const char* title, rlim_t soft, rlim_t hard, pid_t pid, const std::string& name) {
    QARN_INF("%s: soft = %s hard = %s, (pid=%d) (name_id=%s)", title, limitText(soft).c_str(),
             limitText(hard).c_str(), pid, name.c_str());
}

void printVelkReport(int status, pid_t pid, const std::string* name) {
    // Without a name the lines end after the pid.
    std::string suffix = name ? " (name_id=" + *name + ")" : std::string();
    const char* s = suffix.c_str();
    // The raw status splits into the exit-code byte and the low byte, so 0x0100 prints (1,0) for
    // exit code 1.
    QARN_INF("Waiting success, status=0x%04x (%d,%d) (pid=%d)%s", status, status >> 8, status & 0xFF, pid, s);
    if (WIFEXITED(status)) {
        QARN_INF("Child has been exited, status=%d (pid=%d)%s", WEXITSTATUS(status), pid, s);
    } else if (WIFSIGNALED(status)) {
        QARN_INF("Child has been crashed by signal %d, %s. (pid=%d)%s", WTERMSIG(status),
                 strsignal(WTERMSIG(status)), pid, s);
        if (WCOREDUMP(status)) {
            QARN_INF("Core dumped. (pid=%d)%s", pid, s);
        }
    } else if (WIFSTOPPED(status)) {
        QARN_INF("Child has been stopped by signal %d, %s. (pid=%d)%s", WSTOPSIG(status),
                 strsignal(WSTOPSIG(status)), pid, s);
    } else if (WIFCONTINUED(status)) {
        QARN_INF("Child has been continued (pid=%d)%s", pid, s);
    }
}

// Exited falls through to the shared return, which also covers any value outside the listed
// enumerators.
const char* processStateName(ProcessState state) {
    switch (state) {
        case ProcessState::Starting:
            return InstanceState::kStarting;
        case ProcessState::Running:
            return InstanceState::kRunning;
        case ProcessState::Stopping:
            return InstanceState::kStopping;
        case ProcessState::Backoff:
            return InstanceState::kBackoff;
        case ProcessState::Exited:
            break;
    }
    return InstanceState::kExited;
}

VelkManager::VelkManager(std::shared_ptr<boost::asio::io_context> ioContext,
                         std::shared_ptr<CPUStats> cpuStats, std::shared_ptr<VideoRouter> videoRouter,
                         DBus::Connection* connection, std::shared_ptr<const SupervisorOptions> options,
                         std::shared_ptr<ProcessOs> os)
    : _ioContext(std::move(ioContext)),
      _cpuStats(std::move(cpuStats)),
      _videoRouter(std::move(videoRouter)),
      _connection(connection),
      _options(std::move(options)),
      _os(os ? os : makeLinuxProcessOs()),
      _errorLines(std::make_unique<InstanceErrorLines>(
          [this](const std::string& name, pid_t pid, const std::string& message) {
              noteErrorEnd(name, pid, message);
          })) {
    // Only the default Linux layer gets a monitor thread; with an injected layer no thread runs,
    // and monitorComplete() calls runOnce() itself.
    if (!os) {
        _monitor = std::thread([this] { monitorMain(); });
    }
}

VelkManager::~VelkManager() {
    {
        QarnLock lock(_mutex);
        // _quit is set under the lock that monitorMain() reads it under, and wake() ends the
        // current wait so the loop sees it without waiting out its second.
        _quit = true;
    }
    _os->wake();
    if (_monitor.joinable()) {
        _monitor.join();
    }
    _errorLines.reset();  // its thread calls back into this manager
    QarnLock lock(_mutex);
    // Every process still held, named or leaving, is killed together with its group and its handle
    // released, without waiting for its end.
    auto end = [this](ProcessEntry& entry) REQUIRES(_mutex) {
        if (entry.hasProcess()) {
            _os->signalGroup(entry.pid, SIGKILL);
            _os->signal(entry.handle, SIGKILL);
            _os->release(entry.handle);
            entry.handle = -1;
        }
    };
    for (auto& item : _processes) {
        end(*item.second);
    }
    for (auto& entry : _leaving) {
        end(*entry);
    }
}

pid_t VelkManager::createProcess(bool& isExist, const Json::Value& instance, bool* spawned, bool restart) {
    if (spawned) {
        *spawned = false;
    }
    // The name is checked before the startup list is built, so an invalid name throws before any
    // GPU is attached.
    const std::string name = instance["velk_name_id"].asString();
    if (!isValidInstanceName(name)) {
        // Its bus name would make libdbus abort the supervisor.
        const std::string problem = "Invalid instance name \"" + name + "\"";
        QARN_ERR("%s, not launched", problem.c_str());
        throw std::invalid_argument(problem);
    }
    // The same reading "save" and "validate" check a document with.
    const InstanceSettings settings = readInstanceSettings(instance);
    // An instance's own RSS ceiling replaces the option's; when neither is set, the memory
    // watchdog skips this record.
    std::optional<uint64_t> maxRss = settings.maxRssMemory ? settings.maxRssMemory : _options->maxRssMemory;
    std::optional<VirtualMemoryLimit> limit = virtualMemoryLimitOf(settings, *_options);
    StartupListType startupList = createProcessStartupList(instance, *_options, *_videoRouter);
    const std::string& program = settings.program;
    // Checked by "save"; a hand-written file's odd value keeps the default.
    std::chrono::seconds stallTimeout(kDefaultStallTimeoutSeconds);
    // Any value that is not an unsigned integer leaves the default.
    if (instance["stall_timeout"].isUInt()) {
        stallTimeout = std::chrono::seconds(instance["stall_timeout"].asUInt());
    }
    const std::optional<bool> forceRestart = settings.forceRestart;

    // While shutting down nothing is started or changed; isExist still reports whether a record
    // exists, and 0 is returned.
    if (_shuttingDown) {
        isExist = _processes.count(name) > 0;
        QARN_WRN("Supervisor is shutting down, velk is not started (name_id=%s)", name.c_str());
        return 0;
    }
    auto it = _processes.find(name);
    bool ending = false;  // the record of a process still ending comes back
    if (it == _processes.end()) {
        // A name whose process is still ending after a removal takes that record back, so the old
        // process stays tracked. Because ending is set, the new settings always take the restart
        // path below.
        auto leaving = std::find_if(
            _leaving.begin(), _leaving.end(),
            [&](const std::unique_ptr<ProcessEntry>& e) { return e->name == name && e->hasProcess(); });
        if (leaving != _leaving.end()) {
            (*leaving)->forgotten = false;
            it = _processes.emplace(name, std::move(*leaving)).first;
            _leaving.erase(leaving);
            ending = true;
        }
    }
    isExist = it != _processes.end();
    if (isExist) {
        ProcessEntry& entry = *it->second;
        entry.stallTimeout = stallTimeout;  // no restart for it: the watch reads it each round
        const pid_t before = entry.pid;
        // Only when every launch input is equal, no restart was asked for, and the record did not
        // come back from _leaving does the instance just reload. Otherwise it takes the new
        // settings and is asked to exit with SIGUSR1 so that its end starts it again.
        if (!ending && !restart && entry.startupList == startupList && entry.programPath == program &&
            entry.forceRestart == forceRestart && entry.virtualMemoryLimit == limit &&
            entry.maxRssMemory == maxRss) {
            return transition(entry, Event{Event::Reload});
        }
        entry.startupList = std::move(startupList);
        entry.programPath = program;
        entry.forceRestart = forceRestart;
        entry.virtualMemoryLimit = limit;
        entry.maxRssMemory = maxRss;
        entry.restartRequested = true;
        Event request{Event::ExitRequest};
        request.signal = SIGUSR1;
        request.settingsChanged = true;
        const pid_t pid = transition(entry, request);
        if (spawned) {
            *spawned = entry.hasProcess() && entry.pid != before;
        }
        sweep();
        return pid;
    }

    auto entry = std::make_unique<ProcessEntry>();
    entry->name = name;
    entry->programPath = program;
    entry->startupList = std::move(startupList);
    entry->forceRestart = forceRestart;
    entry->virtualMemoryLimit = limit;
    entry->maxRssMemory = maxRss;
    entry->stallTimeout = stallTimeout;
    // The record is kept only if the launch moved it out of Exited; a launch during shutdown, or
    // one refused by the spawning thread, leaves it Exited and it is dropped.
    entry->state = ProcessState::Exited;  // until it has a process
    const pid_t pid = transition(*entry, Event{Event::Launch});
    if (spawned) {
        *spawned = pid > 0;
    }
    if (entry->state != ProcessState::Exited) {  // started, or failed and backing off
        _processes.emplace(name, std::move(entry));
    }
    return pid;
}

pid_t VelkManager::sendVelkExit(const std::string& name, bool forget, int signal) {
    auto it = _processes.find(name);
    if (it == _processes.end()) {
        return 0;
    }
    ProcessEntry* entry = it->second.get();
    // A forgotten record frees the name at once: its CPU statistics and GPU attachment go now, and
    // its end is never followed by a restart.
    if (forget) {
        _leaving.push_back(std::move(it->second));
        _processes.erase(it);
        _cpuStats->eraseVelk(name);
        {
            std::lock_guard<std::mutex> lock(_videoRouter->mutex());
            _videoRouter->detach(name);
        }
        entry->forgotten = true;
        // Cleared so that neither its end nor an exit request during back-off starts it again.
        entry->restartRequested = false;
    }
    Event request{Event::ExitRequest};
    request.signal = signal;
    const pid_t pid = transition(*entry, request);
    sweep();
    return pid;
}

void VelkManager::noteConfigFetched(const std::string& name) {
    {
        QarnLock lock(_noticeMutex);
        // Only the name is queued, under its own lock; the record changes later in
        // takeFetchNotices() on the monitor thread, so the caller need not hold _mutex.
        _fetched.push_back(name);
    }
    _os->wake();
}

pid_t VelkManager::transition(ProcessEntry& entry, const Event& event) {
    const char* name = entry.name.c_str();
    switch (event.kind) {
        case Event::Launch:
            return launch(entry, true);
        case Event::RestartDue:
            // A due restart launches only from Backoff; in any other state the event changes
            // nothing.
            return entry.state == ProcessState::Backoff ? launch(entry, false) : entry.pid;
        case Event::PeriodOver:
            if (entry.state == ProcessState::Starting) {
                entry.state = ProcessState::Running;
                // The name at the front of _olderRound moves the round on when it leaves Starting,
                // by running here or by ending below.
                if (!_olderRound.empty() && _olderRound.front() == entry.name) {
                    advanceOlderRound();
                }
            }
            return entry.pid;
        case Event::StoppedOrContinued:
            // A stopped process has not ended: nothing else changes.
            printVelkReport(event.status, entry.pid, &entry.name);
            return entry.pid;
        case Event::Ended:
            processEnded(entry, event.status);
            if (!_olderRound.empty() && _olderRound.front() == entry.name) {
                advanceOlderRound();
            }
            return 0;
        case Event::ExitRequest: {
            if (!entry.hasProcess()) {
                // Waiting for a delayed restart: a removal ends the wait, a
                // restart request starts it now.
                if (entry.forgotten) {
                    entry.state = ProcessState::Exited;
                } else if (entry.restartRequested) {
                    entry.restartRequested = false;
                    entry.plannedStart = true;
                    if (event.settingsChanged) {
                        return launch(entry, false);  // an apply task's thread outlives the instances
                    }
                    // The monitor thread starts it: a child's parent-death
                    // signal follows the thread that forked it, and the
                    // requesting one (an HTTP listener) ends before the
                    // instances are asked to exit at shutdown.
                    entry.backoff.waitingUntil = _os->now();
                    _os->wake();
                }
                return 0;
            }
            // A second SIGUSR1 to a stopping process is not sent; another signal, such as the
            // SIGKILL of a stall or of the memory watchdog, still goes through.
            if (entry.state == ProcessState::Stopping && event.signal == SIGUSR1) {
                // Already asked to exit: its end (or the deadline) comes anyway.
                return entry.pid;
            }
            const std::string failure =
                event.settingsChanged
                    ? std::string("Failed to send SIGVELKEXIT to velk process")
                    : "Failed to send signal '" + std::to_string(event.signal) + "' to velk process";
            // On a failed send the record keeps its state and no deadline is set; the caller gets
            // -1.
            const pid_t pid = signalProcess(entry, event.signal, failure.c_str());
            if (pid < 0) {
                return pid;
            }
            // A stopped instance acts on its exit request only once it runs again.
            _os->signal(entry.handle, SIGCONT);
            entry.state = ProcessState::Stopping;
            // Only the first request sets the deadline, so repeated requests cannot push the
            // SIGKILL further out.
            if (!entry.exitDeadline) {
                entry.exitDeadline = _os->now() + _exitGrace;
                _os->wake();
            }
            return pid;
        }
        case Event::Reload:
            // A record without a process, or one already stopping, gets no SIGHUP.
            if (!entry.hasProcess() || entry.state == ProcessState::Stopping) {
                return entry.pid;
            }
            if (!entry.configFetched) {
                // The default action of SIGHUP would kill a process that has
                // not set up its handler yet; it fetches the new
                // configuration with its first request anyway.
                entry.reloadHeld = true;
                return entry.pid;
            }
            return signalProcess(entry, SIGHUP, "Failed to send SIGHUP to velk process");
        case Event::ConfigFetched:
            entry.configFetched = true;
            // A reload held back before the first fetch is sent now, and only once, since the flag
            // is cleared first.
            if (entry.reloadHeld && entry.hasProcess() && entry.state != ProcessState::Stopping) {
                entry.reloadHeld = false;
                return signalProcess(entry, SIGHUP, "Failed to send SIGHUP to velk process");
            }
            return entry.pid;
        case Event::Adopt:
            adoptHandle(entry);
            // After adoption, a record with a process or a pending delayed start needs the monitor
            // to wait for it; a forgotten one ends here; any other is restarted or delayed as
            // after a crash.
            if (entry.hasProcess() || entry.state == ProcessState::Backoff) {
                _os->wake();  // the monitor waits for its handle or its delayed start
                return entry.pid;
            }
            if (entry.forgotten) {
                entry.state = ProcessState::Exited;
                return 0;
            }
            // Its process is gone without a status to judge it by.
            restartOrDelay(entry);
            return entry.pid;
        case Event::Stalled: {
            if (!entry.hasProcess() || entry.state == ProcessState::Stopping) {
                return 0;
            }
            QARN_ERR("%s (pid=%d) (name_id=%s)", event.reason.c_str(), entry.pid, name);
            // The stall reason becomes the end reason, and restartAfterEnd forces a restart
            // whatever the exit rules decide. execFailed is cleared so that execFailure() does not
            // show the stall as a launch failure.
            entry.endReason = event.reason;
            entry.execFailed = false;
            entry.restartAfterEnd = true;
            ++_statuses[entry.name].stalls;
            Event kill{Event::ExitRequest};
            kill.signal = SIGKILL;
            return transition(entry, kill);
        }
        case Event::DeadlineDue:
            // The deadline is cleared first so this fires once; the group is killed too so helpers
            // the instance forked do not outlive it.
            entry.exitDeadline.reset();
            if (!entry.hasProcess()) {
                return 0;
            }
            QARN_WRN(
                "Velk has not exited %lld ms after the exit request, sending SIGKILL (pid=%d) (name_id=%s)",
                static_cast<long long>(_exitGrace.count()), entry.pid, name);
            _os->signalGroup(entry.pid, SIGKILL);
            _os->signal(entry.handle, SIGKILL);
            return entry.pid;
    }
    return 0;
}

pid_t VelkManager::signalProcess(ProcessEntry& entry, int signal, const char* failure) {
    // The OS layer returns an errno value; a nonzero one is logged with its text and turned into
    // -1.
    const int error = _os->signal(entry.handle, signal);
    if (error != 0) {
        QARN_ERR("%s, %s (name_id=%s) (pid=%d)", failure, strerror(error), entry.name.c_str(), entry.pid);
        return -1;
    }
    return entry.pid;
}

pid_t VelkManager::launch(ProcessEntry& entry, bool first) {
    // During shutdown nothing is spawned, and the record becomes Exited so sweep() drops it.
    if (_shuttingDown) {
        entry.state = ProcessState::Exited;
        return 0;
    }
    const std::string& name = entry.name;
    if (!first) {
        QARN_INF("Restart velk process, (name_id=%s)", name.c_str());
    }
    SpawnRequest request;
    request.name = name;
    request.programPath = entry.programPath;
    request.arguments = entry.startupList.first;
    request.virtualMemoryLimit = entry.virtualMemoryLimit;
    request.initialLimitReport = first;
    const ProcessOs::Spawned spawned = _os->spawn(request);
    if (spawned.pid < 0) {
        // ESHUTDOWN is not counted as a failed start: no status is recorded and no retry is
        // planned.
        if (spawned.error == ESHUTDOWN) {
            // The spawning thread has closed: the supervisor is ending.
            entry.state = ProcessState::Exited;
            return 0;
        }
        spawnFailed(entry, spawned.error, first);
        return -1;
    }
    const Clock::time_point now = _os->now();
    entry.pid = spawned.pid;
    entry.handle = spawned.handle;
    entry.state = ProcessState::Starting;
    entry.startedAt = now;
    // Every per-process flag is reset here so a held reload, a pending deadline or a stall mark of
    // the previous process never carries over to the new one.
    entry.configFetched = false;
    entry.reloadHeld = false;
    entry.restartAfterEnd = false;
    entry.errorLine.clear();
    entry.exitDeadline.reset();
    entry.backoff.waitingUntil.reset();
    entry.backoff.started(now);
    // A child that failed before its program started still has a pid; its failure text becomes the
    // end reason, which execFailure() reports.
    entry.endReason = spawned.execFailure;
    entry.execFailed = !spawned.execFailure.empty();
    if (spawned.errorPipe >= 0) {
        _errorLines->watch(name, spawned.pid, spawned.errorPipe);
    }
    _cpuStats->addVelk(name, spawned.pid);
    // A first start of a name that ran before was asked for too (a restart of
    // an ended instance, a list that brings it back).
    _statuses[name].started(spawned.pid, first || entry.plannedStart);
    entry.plannedStart = false;
    _os->wake();  // the monitor waits for the new handle too
    return spawned.pid;
}

void VelkManager::spawnFailed(ProcessEntry& entry, int error, bool first) {
    const std::string& name = entry.name;
    // Out of tasks (a cgroup's limit), descriptors or memory: the instance
    // fails and tries again after its back-off. Anything else (no process
    // handles on this kernel) no retry mends: the main thread shuts down.
    const bool transient = error == EAGAIN || error == EMFILE || error == ENFILE || error == ENOMEM;
    const std::string reason =
        std::string(first ? "Failed to fork process, " : "Failed to fork, ") + strerror(error);
    if (transient) {
        QARN_ERR("%s (name_id=%s)", reason.c_str(), name.c_str());
    } else {
        QARN_FTL("%s (name_id=%s). Going to exit!", reason.c_str(), name.c_str());
    }
    // Shown as a child-side failure: status 1 with the reason.
    _statuses[name].ended(1 << 8, reason, !_shuttingDown);
    entry.pid = 0;
    entry.handle = -1;
    entry.exitDeadline.reset();
    entry.endReason = reason;  // what the launch result shows
    entry.execFailed = true;
    if (_shuttingDown) {
        entry.state = ProcessState::Exited;
    } else {
        const Clock::time_point now = _os->now();
        bool began = false;
        // The delay is at least the first back-off delay even when the back-off would allow an
        // immediate retry, so a failed fork is never retried at once.
        const std::chrono::milliseconds delay =
            std::max(entry.backoff.nextDelay(now, _backoffRules, began), _backoffRules.firstDelay);
        QARN_INF("Restart of velk delayed by %lld ms (name_id=%s)", static_cast<long long>(delay.count()),
                 name.c_str());
        entry.state = ProcessState::Backoff;
        entry.backoff.waitingUntil = now + delay;
        _os->wake();
    }
    // Only a non-transient error calls the handler, and only if one was set; it runs after the
    // record is already updated.
    if (!transient && _fatalHandler) {
        _fatalHandler();
    }
}

void VelkManager::processEnded(ProcessEntry& entry, int status) {
    const std::string& name = entry.name;
    const pid_t pid = entry.pid;
    printVelkReport(status, pid, &name);
    // Helpers the instance forked go with it; the ended leader still holds its
    // pid (not reaped yet), so the group id cannot belong to anyone else.
    _os->signalGroup(pid, SIGKILL);
    _os->release(entry.handle);
    entry.handle = -1;
    entry.pid = 0;
    entry.exitDeadline.reset();
    entry.reloadHeld = false;

    // A removed record, or any end during shutdown, is not restarted; its status is updated only
    // if the name's status still tracks this pid.
    if (entry.forgotten || _shuttingDown) {
        auto record = _statuses.find(name);
        // The name may have been started anew while this process was ending.
        if (record != _statuses.end() && record->second.pid == pid) {
            record->second.ended(status, "", false);
        }
        entry.state = ProcessState::Exited;
        return;
    }
    // A restart asked for by an apply starts the new process at once, bypassing both the back-off
    // and the exit-code rules.
    if (entry.restartRequested) {
        entry.restartRequested = false;
        entry.plannedStart = true;
        _statuses[name].ended(status, "", true);
        launch(entry, false);
        return;
    }
    bool restart = false;
    std::string reason;
    if (WIFEXITED(status)) {
        for (const auto& rule : kExitCodeRules) {
            if (rule.code == WEXITSTATUS(status)) {
                QARN_WRN("%s (pid=%d) (name_id=%s)", rule.reason, pid, name.c_str());
                reason = rule.reason;
                restart = rule.always || restartPolicyAllows(entry);
                break;
            }
        }
    } else if (WTERMSIG(status) == SIGUSR1 && entry.state == ProcessState::Stopping) {
        // Asked to exit before it had set up its handler: the end it was asked for.
        restart = false;
    } else {
        // A SIGSEGV end restarts whatever the policy says; a SIGTERM end restarts only if the
        // policy allows it.
        restart = !isStopTypeSignal(WTERMSIG(status)) || restartPolicyAllows(entry);
    }
    // A stalled process was ended to be started again.
    restart = restart || entry.restartAfterEnd;
    entry.restartAfterEnd = false;
    // What the supervisor itself knows of this end says more than the status;
    // for a failed exit, the process's own last error line does.
    const bool failedExit = WIFEXITED(status) && WEXITSTATUS(status) != 0;
    // Marks a failed exit whose reason is still empty, so a late error line from noteErrorEnd()
    // can fill it in.
    bool replaceable = false;
    if (!entry.endReason.empty()) {
        reason = entry.endReason;
        entry.endReason.clear();
    } else if (failedExit && !entry.errorLine.empty()) {
        reason = entry.errorLine;
    } else {
        replaceable = failedExit;  // its standard error may still be on the way
    }
    InstanceStatus& record = _statuses[name];
    record.ended(status, reason, restart);
    record.lastEnd->replaceable = replaceable;
    if (restart) {
        restartOrDelay(entry);
    } else {
        entry.state = ProcessState::Exited;
    }
}

void VelkManager::restartOrDelay(ProcessEntry& entry) {
    const Clock::time_point now = _os->now();
    bool began = false;
    // A zero delay launches at once. Otherwise began chooses between a warning with the count of
    // quick restarts and a plain info line.
    const std::chrono::milliseconds delay = entry.backoff.nextDelay(now, _backoffRules, began);
    if (delay.count() == 0) {
        launch(entry, false);
        return;
    }
    if (began) {
        QARN_WRN("Restart of velk delayed by %lld ms after %u quick restarts (name_id=%s)",
                 static_cast<long long>(delay.count()), entry.backoff.recentRestarts(), entry.name.c_str());
    } else {
        QARN_INF("Restart of velk delayed by %lld ms (name_id=%s)", static_cast<long long>(delay.count()),
                 entry.name.c_str());
    }
    entry.state = ProcessState::Backoff;
    entry.backoff.waitingUntil = now + delay;
    _os->wake();
}

bool VelkManager::restartPolicyAllows(const ProcessEntry& entry) const {
    // The instance's own setting, when present, overrides the option both ways.
    return entry.forceRestart ? *entry.forceRestart : _options->forceRestart;
}

void VelkManager::sweep() {
    for (auto it = _processes.begin(); it != _processes.end();) {
        // Exited records go from both the named map and _leaving; a named one also loses its CPU
        // statistics and GPU attachment.
        if (it->second->state != ProcessState::Exited) {
            ++it;
            continue;
        }
        const std::string name = it->first;
        it = _processes.erase(it);
        _cpuStats->eraseVelk(name);
        // The router lock is taken inside _mutex, in the same order that sendVelkExit() uses.
        std::lock_guard<std::mutex> lock(_videoRouter->mutex());
        _videoRouter->detach(name);
    }
    _leaving.erase(std::remove_if(_leaving.begin(), _leaving.end(),
                                  [](const std::unique_ptr<ProcessEntry>& entry) {
                                      return entry->state == ProcessState::Exited;
                                  }),
                   _leaving.end());
}

VelkManager::Clock::time_point VelkManager::nextTimer(const ProcessEntry& entry) const {
    // max() means no timer; runOnce() takes the minimum over all records, so the wait ends at the
    // earliest exit deadline, end of a starting period, or end of a back-off.
    Clock::time_point next = Clock::time_point::max();
    if (entry.hasProcess() && entry.exitDeadline) {
        next = std::min(next, *entry.exitDeadline);
    }
    if (entry.state == ProcessState::Starting) {
        next = std::min(next, entry.startedAt + _startingPeriod);
    }
    if (entry.state == ProcessState::Backoff && entry.backoff.waitingUntil) {
        next = std::min(next, *entry.backoff.waitingUntil);
    }
    return next;
}

// Counts leaving records too, so a removed instance that is still ending holds up the shutdown
// wait.
bool VelkManager::anyProcess() const {
    for (const auto& item : _processes) {
        if (item.second->hasProcess()) {
            return true;
        }
    }
    for (const auto& entry : _leaving) {
        if (entry->hasProcess()) {
            return true;
        }
    }
    return false;
}

void VelkManager::takeFetchNotices() {
    std::vector<std::string> fetched;
    {
        QarnLock lock(_noticeMutex);
        // Swapping takes every queued notice at once and leaves the queue empty; a name no longer
        // in _processes is dropped.
        fetched.swap(_fetched);
    }
    for (const std::string& name : fetched) {
        auto it = _processes.find(name);
        if (it != _processes.end()) {
            transition(*it->second, Event{Event::ConfigFetched});
        }
    }
}

void VelkManager::handleChanges() {
    takeFetchNotices();
    const Clock::time_point now = _os->now();
    // Per record, the order is the process change, then the exit deadline, then the starting
    // period, then the back-off. An end seen first clears hasProcess, so no deadline fires for a
    // process already gone.
    auto visit = [&](ProcessEntry& entry) REQUIRES(_mutex) {
        if (entry.hasProcess()) {
            Event change{Event::Ended};
            switch (_os->poll(entry.handle, change.status)) {
                case ProcessOs::Change::Ended:
                    transition(entry, change);
                    break;
                case ProcessOs::Change::StoppedOrContinued:
                    change.kind = Event::StoppedOrContinued;
                    transition(entry, change);
                    break;
                case ProcessOs::Change::None:
                    break;
            }
        }
        if (entry.hasProcess() && entry.exitDeadline && *entry.exitDeadline <= now) {
            transition(entry, Event{Event::DeadlineDue});
        }
        if (entry.state == ProcessState::Starting && entry.startedAt + _startingPeriod <= now) {
            transition(entry, Event{Event::PeriodOver});
        }
        if (entry.state == ProcessState::Backoff && entry.backoff.waitingUntil &&
            *entry.backoff.waitingUntil <= now) {
            transition(entry, Event{Event::RestartDue});
        }
    };
    for (auto& item : _processes) {
        visit(*item.second);
    }
    for (auto& entry : _leaving) {
        visit(*entry);
    }
    // Run after both loops, since erasing records inside them would invalidate their iterators.
    sweep();
}

void VelkManager::runOnce(Clock::time_point until) {
    // Handles and the nearest timer are copied under the lock, and the wait runs without it so
    // other threads can change records meanwhile; their changes call wake() to end the wait early.
    std::vector<int> handles;
    {
        QarnLock lock(_mutex);
        auto add = [&](const ProcessEntry& entry) REQUIRES(_mutex) {
            if (entry.hasProcess()) {
                handles.push_back(entry.handle);
            }
            until = std::min(until, nextTimer(entry));
        };
        for (const auto& item : _processes) {
            add(*item.second);
        }
        for (const auto& entry : _leaving) {
            add(*entry);
        }
    }
    _os->wait(handles, until);
    {
        QarnLock lock(_mutex);
        handleChanges();
    }
    // Notified after every round so monitorComplete() checks again whether any process is left.
    _changed.notify_all();
}

void VelkManager::monitorMain() {
    for (;;) {
        {
            QarnLock lock(_mutex);
            if (_quit) {
                return;
            }
        }
        // At least once a second: stops and continues do not wake the wait.
        runOnce(_os->now() + std::chrono::seconds(1));
    }
}

void VelkManager::beginShutdown() {
    QarnLock lock(_mutex);
    _shuttingDown = true;
    // The names are copied first because sendVelkExit() with forget moves each record out of
    // _processes.
    for (const std::string& name : configNames()) {
        const pid_t pid = sendVelkExit(name, true, SIGUSR1);
        if (pid > 0) {
            QARN_INF("Velk \"%s\" was requested for exit (pid=%d)", name.c_str(), pid);
        }
    }
    // Records already leaving get the same deadline if they have none, so every process still held
    // has a SIGKILL deadline.
    const Clock::time_point deadline = _os->now() + _exitGrace;
    for (auto& entry : _leaving) {
        if (entry->hasProcess() && !entry->exitDeadline) {
            entry->exitDeadline = deadline;
        }
    }
    _os->wake();
}

bool VelkManager::monitorComplete() {
    beginShutdown();
    if (!_monitor.joinable()) {
        // Without a monitor thread, one round runs here with no wait, and the answer is whether
        // any process is left after it.
        runOnce(_os->now());
        QarnLock lock(_mutex);
        return !anyProcess();
    }
    // The exit deadline kills what does not end; a process that even SIGKILL
    // does not end (stuck in the kernel) must not hold the shutdown for ever.
    const auto until = std::chrono::steady_clock::now() + _exitGrace + std::chrono::seconds(5);
    QarnUniqueLock lock(_mutex);
    while (anyProcess()) {
        // A timeout counts as failure only if processes remain, so a wake at the timeout just
        // after the last end still returns true.
        if (lock.waitUntil(_changed, until) == std::cv_status::timeout && anyProcess()) {
            QARN_ERR("Failed on waiting velk process, %s", strerror(ETIME));
            return false;
        }
    }
    return true;
}

void VelkManager::killerNotice() {
    {
        std::lock_guard<std::mutex> lock(_killerMutex);
        // The flag keeps a notice sent before the killer starts waiting from being lost, because
        // the wait predicate checks it.
        _killerWake = true;
    }
    _killerCv.notify_all();
}

std::optional<VelkManager::Clock::time_point> VelkManager::restartDelayedUntil(
    const std::string& name) const {
    auto it = _processes.find(name);
    // Only a record in Backoff reports a time; a waiting time left on a record in another state is
    // not shown.
    if (it == _processes.end() || it->second->state != ProcessState::Backoff) {
        return std::nullopt;
    }
    return it->second->backoff.waitingUntil;
}

void VelkManager::noteErrorEnd(const std::string& name, pid_t pid, const std::string& message) {
    if (message.empty()) {
        return;
    }
    QarnLock lock(_mutex);
    auto it = _processes.find(name);
    // While the pid still runs, the line is stored on the record for processEnded() to use on a
    // failed exit. After the end, it can only replace an end text marked replaceable for the same
    // pid.
    if (it != _processes.end() && it->second->hasProcess() && it->second->pid == pid) {
        it->second->errorLine = message;  // its end, still to be seen, takes it
        return;
    }
    auto record = _statuses.find(name);
    if (record != _statuses.end() && record->second.lastEnd && record->second.lastEnd->pid == pid &&
        record->second.lastEnd->replaceable) {
        record->second.lastEnd->text = message;
        record->second.lastEnd->replaceable = false;
    }
}

std::vector<std::pair<std::string, pid_t>> VelkManager::statisticsTargets() const {
    std::vector<std::pair<std::string, pid_t>> targets;
    for (const auto& item : _processes) {
        const ProcessEntry& entry = *item.second;
        // Only Starting or Running processes are asked, and none at all without a bus.
        if (hasBus() && entry.hasProcess() &&
            (entry.state == ProcessState::Starting || entry.state == ProcessState::Running)) {
            targets.emplace_back(item.first, entry.pid);
        }
    }
    return targets;
}

std::vector<StallWatch::Candidate> VelkManager::stallCandidates() const {
    std::vector<StallWatch::Candidate> candidates;
    for (const auto& item : _processes) {
        const ProcessEntry& entry = *item.second;
        // Stopping processes are left out, so StallWatch drops their records and a process already
        // asked to exit is never reported as stalled.
        if (entry.hasProcess() && entry.state != ProcessState::Stopping) {
            candidates.push_back(
                StallWatch::Candidate{item.first, entry.pid, entry.configFetched, entry.stallTimeout});
        }
    }
    return candidates;
}

void VelkManager::endStalled(const std::string& name, pid_t pid, const std::string& reason) {
    QarnLock lock(_mutex);
    auto it = _processes.find(name);
    // The pid check stops a stall found for an old process from killing a new one started under
    // the same name.
    if (it == _processes.end() || !it->second->hasProcess() || it->second->pid != pid) {
        return;  // ended or restarted meanwhile
    }
    Event stalled{Event::Stalled};
    stalled.reason = reason;
    transition(*it->second, stalled);
}

std::string VelkManager::execFailure(const std::string& name) const {
    auto it = _processes.find(name);
    // Empty unless execFailed is set on the named record.
    if (it == _processes.end() || !it->second->execFailed) {
        return std::string();
    }
    return it->second->endReason;
}

std::vector<std::string> VelkManager::configNames() const {
    std::vector<std::string> names;
    names.reserve(_processes.size());
    for (const auto& item : _processes) {
        names.push_back(item.first);
    }
    return names;
}

ProcessEntry& VelkManager::processEntry(const std::string& name) {
    // at() throws std::out_of_range for an unknown name.
    return *_processes.at(name);
}

ProcessEntry* VelkManager::findProcess(pid_t pid) {
    for (auto& item : _processes) {
        // pid 0 matches nothing, so records without a process are never found.
        if (item.second->pid == pid && pid > 0) {
            return item.second.get();
        }
    }
    return nullptr;
}
