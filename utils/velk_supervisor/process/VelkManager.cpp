#include "process/VelkManager.h"

#include <qarn/NSTime.h>
#include <qarn/QarnLogger.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "CPUStats.h"
#include "dbus/DBusCoreProxy.h"
#include "process/InstanceNames.h"
#include "process/StartupList.h"
#include "video/VideoRouter.h"

namespace {

const char* const kBinaryVariable = "VELK_SV_PATH_TO_BINARY";

std::string limitText(rlim_t value) {
    return value == RLIM_INFINITY ? std::string("infinite") : std::to_string(static_cast<uint64_t>(value));
}

// Limits of an instance: its own keys replace the options' pair entirely.
std::optional<VirtualMemoryLimit> virtualMemoryLimitOf(const Json::Value& instance,
                                                       const SupervisorOptions& options) {
    std::optional<VirtualMemoryLimit> limit;
    if (options.softMemoryLimit) {
        limit =
            VirtualMemoryLimit(*options.softMemoryLimit,
                               options.hardMemoryLimit ? *options.hardMemoryLimit : *options.softMemoryLimit);
    } else if (options.hardMemoryLimit) {
        limit = VirtualMemoryLimit(*options.hardMemoryLimit, *options.hardMemoryLimit);
    }
    if (instance.isMember("soft_memory_limit")) {
        rlim_t soft = instance["soft_memory_limit"].asUInt();
        rlim_t hard = instance.isMember("hard_memory_limit") ? instance["hard_memory_limit"].asUInt() : soft;
        limit = VirtualMemoryLimit(soft, hard);
    } else if (instance.isMember("hard_memory_limit")) {
        rlim_t hard = instance["hard_memory_limit"].asUInt();
        limit = VirtualMemoryLimit(hard, hard);
    }
    return limit;
}

// Exit codes the transcoder uses on purpose; every other code is a normal end.
struct ExitCodeRule {
    int code;
    const char* reason;  // logged with the pid and name; the operator sees it as the last end
    bool always;         // started again regardless of force restart
};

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
    return sig == SIGINT || sig == SIGQUIT || sig == SIGABRT || sig == SIGKILL || sig == SIGTERM;
}

// Kills, `grace` after it was created, every instance that has not been
// reaped by then: shutdown must end even when an instance ignores its exit
// request or hangs.
class ExitDeadline {
public:
    ExitDeadline(std::map<pid_t, std::string> pids, std::chrono::milliseconds grace)
        : _pids(std::move(pids)), _grace(grace), _thread([this] { run(); }) {}
    ~ExitDeadline() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _done = true;
        }
        _cv.notify_all();
        _thread.join();
    }
    void reaped(pid_t pid) {
        std::lock_guard<std::mutex> lock(_mutex);
        _pids.erase(pid);
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(_mutex);
        if (_cv.wait_for(lock, _grace, [this] { return _done; })) {
            return;
        }
        for (const auto& item : _pids) {
            QARN_WRN(
                "Velk has not exited %lld ms after the exit request, sending SIGKILL (pid=%d) (name_id=%s)",
                static_cast<long long>(_grace.count()), item.first, item.second.c_str());
            kill(item.first, SIGKILL);
        }
    }

    std::mutex _mutex;
    std::condition_variable _cv;
    std::map<pid_t, std::string> _pids;  // guarded by _mutex
    bool _done = false;                  // guarded by _mutex
    const std::chrono::milliseconds _grace;
    std::thread _thread;
};

}  // namespace

void printLimitReport(const char* title, rlim_t soft, rlim_t hard, pid_t pid, const std::string& name) {
    QARN_INF("%s: soft = %s hard = %s, (pid=%d) (name_id=%s)", title, limitText(soft).c_str(),
             limitText(hard).c_str(), pid, name.c_str());
}

void printVelkReport(int status, pid_t pid, const std::string* name) {
    // Without a name the lines end after the pid.
    std::string suffix = name ? " (name_id=" + *name + ")" : std::string();
    const char* s = suffix.c_str();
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

VelkManager::VelkManager(std::shared_ptr<boost::asio::io_context> ioContext,
                         std::shared_ptr<CPUStats> cpuStats, std::shared_ptr<VideoRouter> videoRouter,
                         DBus::Connection* connection, std::shared_ptr<const SupervisorOptions> options)
    : _ioContext(std::move(ioContext)),
      _cpuStats(std::move(cpuStats)),
      _videoRouter(std::move(videoRouter)),
      _connection(connection),
      _options(std::move(options)),
      _restartTimer([this] { restartTimerMain(); }) {}

VelkManager::~VelkManager() {
    {
        std::lock_guard<std::mutex> lock(_timerMutex);
        _timerQuit = true;
    }
    _timerCv.notify_all();
    _restartTimer.join();
}

pid_t VelkManager::createProcess(bool& isExist, const Json::Value& instance) {
    const std::string name = instance["velk_name_id"].asString();
    if (!isValidInstanceName(name)) {
        // Its bus name would make libdbus abort the supervisor.
        const std::string problem = "Invalid instance name \"" + name + "\"";
        QARN_ERR("%s, not launched", problem.c_str());
        throw std::invalid_argument(problem);
    }
    std::optional<uint64_t> maxRss = _options->maxRssMemory;
    if (instance.isMember("max_rss_memory")) {
        maxRss = instance["max_rss_memory"].asUInt();
    }
    std::optional<VirtualMemoryLimit> limit = virtualMemoryLimitOf(instance, *_options);
    StartupListType startupList = createProcessStartupList(instance, *_options, *_videoRouter);

    auto it = _processes.find(name);
    isExist = it != _processes.end();
    if (isExist) {
        ProcessEntry& entry = it->second;
        const bool unchanged = entry.startupList == startupList && entry.virtualMemoryLimit == limit &&
                               entry.maxRssMemory == maxRss;
        if (entry.backoff.waitingUntil) {
            // No process to signal: an unchanged instance keeps waiting, a
            // changed one starts now with its new settings.
            if (unchanged) {
                return 0;
            }
            entry.startupList = std::move(startupList);
            entry.virtualMemoryLimit = limit;
            entry.maxRssMemory = maxRss;
            restartVelk(name, entry);
            return entry.pid;
        }
        if (unchanged) {
            if (kill(entry.pid, SIGHUP) != 0) {
                QARN_ERR("Failed to send SIGHUP to velk process, %s (name_id=%s) (pid=%d)", strerror(errno),
                         name.c_str(), entry.pid);
                return -1;
            }
            return entry.pid;
        }
        entry.restartRequested = true;
        entry.startupList = std::move(startupList);
        entry.virtualMemoryLimit = limit;
        entry.maxRssMemory = maxRss;
        if (kill(entry.pid, SIGUSR1) != 0) {
            QARN_ERR("Failed to send SIGVELKEXIT to velk process, %s (name_id=%s) (pid=%d)", strerror(errno),
                     name.c_str(), entry.pid);
            return -1;
        }
        return entry.pid;
    }

    const char* envProgram = getenv(kBinaryVariable);
    std::string program = envProgram ? envProgram : "velk";
    if (instance.isMember("path_to_binary")) {
        program = instance["path_to_binary"].asString();
    }
    std::optional<bool> forceRestart;
    if (instance.isMember("force_restart")) {
        forceRestart = instance["force_restart"].asBool();
    }

    SpawnRequest request;
    request.name = name;
    request.programPath = program;
    request.arguments = startupList.first;
    request.virtualMemoryLimit = limit;
    request.initialLimitReport = true;
    int forkErrno = 0;
    pid_t pid = VelkSpawner::spawnHere(request, forkErrno);
    if (pid < 0) {
        QARN_FTL("Failed to fork process, %s (name_id=%s)", strerror(forkErrno), name.c_str());
        return -1;
    }

    ProcessEntry entry;
    entry.pid = pid;
    entry.programPath = program;
    entry.startupList = std::move(startupList);
    if (_connection) {
        const std::string busName = kCoreBusNamePrefix + name;
        entry.proxy = std::make_shared<DBusCoreProxy>(*_connection, kCoreObjectPath, busName.c_str());
    }
    entry.forceRestart = forceRestart;
    entry.virtualMemoryLimit = limit;
    entry.maxRssMemory = maxRss;
    entry.backoff.started(RestartBackoff::Clock::now());
    _processes.emplace(name, std::move(entry));
    _cpuStats->addVelk(name, pid);
    _statuses[name].started(pid);
    return pid;
}

pid_t VelkManager::sendVelkExit(const std::string& name, bool forget, int signal) {
    auto it = _processes.find(name);
    if (it == _processes.end()) {
        return 0;
    }
    const pid_t pid = it->second.pid;
    if (it->second.backoff.waitingUntil) {
        // No process: forgetting ends the wait, a restart request starts it now.
        if (forget) {
            eraseVelk(name);
        } else if (it->second.restartRequested) {
            it->second.restartRequested = false;
            restartVelk(name, it->second);
            return it->second.pid;
        }
        return 0;
    }
    if (forget) {
        noteExiting(name);
        eraseVelk(name);
        _exitingProcesses.emplace(pid, name);
    }
    if (kill(pid, signal) != 0) {
        QARN_ERR("Failed to send signal '%d' to velk process, %s (name_id=%s) (pid=%d)", signal,
                 strerror(errno), name.c_str(), pid);
        return -1;
    }
    return pid;
}

void VelkManager::eraseVelk(const std::string& name) {
    _processes.erase(name);
    _cpuStats->eraseVelk(name);
    std::lock_guard<std::mutex> lock(_videoRouter->mutex());
    _videoRouter->detach(name);
}

pid_t VelkManager::doRestartVelk(const std::string& name, ProcessEntry& entry) {
    SpawnRequest request;
    request.name = name;
    request.programPath = entry.programPath;
    request.arguments = entry.startupList.first;
    request.virtualMemoryLimit = entry.virtualMemoryLimit;
    request.initialLimitReport = false;
    int forkErrno = 0;
    pid_t pid = _spawner.spawn(request, forkErrno);
    if (pid < 0) {
        QARN_FTL("Failed to fork, %s (name_id=%s). Going to exit!", strerror(forkErrno), name.c_str());
        exit(1);
    }
    entry.pid = pid;
    _statuses[name].started(pid);
    return pid;
}

void VelkManager::restartVelk(const std::string& name, ProcessEntry& entry) {
    QARN_INF("Restart velk process, (name_id=%s)", name.c_str());
    entry.backoff.waitingUntil.reset();
    pid_t pid = doRestartVelk(name, entry);
    entry.backoff.started(RestartBackoff::Clock::now());
    _cpuStats->addVelk(name, pid);
}

void VelkManager::restartOrDelay(const std::string& name, ProcessEntry& entry) {
    const RestartBackoff::Clock::time_point now = RestartBackoff::Clock::now();
    bool began = false;
    const std::chrono::milliseconds delay = entry.backoff.nextDelay(now, _backoffRules, began);
    if (delay.count() == 0) {
        restartVelk(name, entry);
        return;
    }
    if (began) {
        QARN_WRN("Restart of velk delayed by %lld ms after %u quick restarts (name_id=%s)",
                 static_cast<long long>(delay.count()), entry.backoff.recentRestarts(), name.c_str());
    }
    entry.pid = 0;
    entry.backoff.waitingUntil = now + delay;
    {
        std::lock_guard<std::mutex> lock(_timerMutex);
        _timerWake = true;
    }
    _timerCv.notify_all();
}

void VelkManager::restartTimerMain() {
    typedef RestartBackoff::Clock Clock;
    for (;;) {
        Clock::time_point next = Clock::time_point::max();
        bool started = false;
        {
            QarnLock lock(_mutex);
            const Clock::time_point now = Clock::now();
            for (auto& item : _processes) {
                const std::optional<Clock::time_point> due = item.second.backoff.waitingUntil;
                if (!due) {
                    continue;
                }
                if (*due <= now) {
                    restartVelk(item.first, item.second);
                    started = true;
                } else {
                    next = std::min(next, *due);
                }
            }
        }
        if (started) {
            monitorNotice();
        }
        std::unique_lock<std::mutex> lock(_timerMutex);
        auto woken = [this] { return _timerWake || _timerQuit; };
        if (next == Clock::time_point::max()) {
            _timerCv.wait(lock, woken);
        } else {
            _timerCv.wait_until(lock, next, woken);
        }
        if (_timerQuit) {
            return;
        }
        _timerWake = false;
    }
}

std::optional<RestartBackoff::Clock::time_point> VelkManager::restartDelayedUntil(
    const std::string& name) const {
    auto it = _processes.find(name);
    return it == _processes.end() ? std::nullopt : it->second.backoff.waitingUntil;
}

bool VelkManager::restartPolicyAllows(const ProcessEntry& entry) const {
    return entry.forceRestart ? *entry.forceRestart : _options->forceRestart;
}

void VelkManager::handleReapedPid(int status, pid_t pid) {
    for (auto& item : _processes) {
        ProcessEntry& entry = item.second;
        if (entry.pid != pid || pid <= 0) {
            continue;
        }
        const std::string name = item.first;  // the entry may go away below
        printVelkReport(status, pid, &name);
        if (entry.restartRequested) {
            entry.restartRequested = false;
            noteEnd(name, status, "", true);
            restartVelk(name, entry);
        } else if (WIFEXITED(status)) {
            bool restart = false;
            const char* reason = "";
            for (const auto& rule : kExitCodeRules) {
                if (rule.code == WEXITSTATUS(status)) {
                    QARN_WRN("%s (pid=%d) (name_id=%s)", rule.reason, pid, name.c_str());
                    reason = rule.reason;
                    restart = rule.always || restartPolicyAllows(entry);
                    break;
                }
            }
            noteEnd(name, status, reason, restart);
            if (restart) {
                restartOrDelay(name, entry);
            } else {
                eraseVelk(name);
            }
        } else if (WIFSIGNALED(status)) {
            const bool restart = !isStopTypeSignal(WTERMSIG(status)) || restartPolicyAllows(entry);
            noteEnd(name, status, "", restart);
            if (restart) {
                restartOrDelay(name, entry);
            } else {
                eraseVelk(name);
            }
        }
        return;
    }
    auto exiting = _exitingProcesses.find(pid);
    if (exiting != _exitingProcesses.end()) {
        const std::string name = exiting->second;
        // A stopped or continued child has not gone yet: keep waiting for its exit.
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            _exitingProcesses.erase(exiting);
            noteExitingEnd(name, pid, status);
        }
        printVelkReport(status, pid, &name);
        return;
    }
    printVelkReport(status, pid, nullptr);
}

void VelkManager::monitorHandler(const std::atomic<bool>& stop) {
    {
        std::lock_guard<std::mutex> lock(_monitorMutex);
        _monitorPending = true;
    }
    const int options = WUNTRACED | WCONTINUED;
    pid_t current = 0;
    int status = 0;
    while (!stop) {
        if (current == 0) {
            current = waitpid(-1, &status, options | WNOHANG);
            if (current < 0) {
                if (errno == ECHILD) {
                    if (!stop) {
                        std::unique_lock<std::mutex> lock(_monitorMutex);
                        _monitorCv.wait(lock, [this] { return !_monitorPending; });
                        _monitorPending = true;
                    }
                    current = 0;
                    continue;
                }
                if (errno == EINTR) {
                    current = 0;
                    continue;
                }
                QARN_ERR("Failed on waiting velk process, %s. Going to exit!", strerror(errno));
                exit(1);
            }
        }
        if (current > 0) {
            QarnLock lock(_mutex);
            handleReapedPid(status, current);
            current = 0;
            continue;
        }
        current = waitpid(-1, &status, options);
        if (current < 0) {
            if (errno != ECHILD && errno != EINTR) {
                QARN_ERR("Failed on waiting velk process, %s. Going to exit!", strerror(errno));
                exit(1);
            }
            current = 0;
            continue;
        }
        if (stop) {
            QarnLock lock(_mutex);
            processComplete(status, current);
            current = 0;
        }
    }
}

void VelkManager::monitorNotice() {
    {
        std::lock_guard<std::mutex> lock(_monitorMutex);
        _monitorPending = false;
    }
    _monitorCv.notify_one();
}

void VelkManager::processComplete(int status, pid_t pid) {
    for (auto& item : _processes) {
        if (item.second.pid == pid && pid > 0) {
            const std::string name = item.first;
            printVelkReport(status, pid, &name);
            eraseVelk(name);
            return;
        }
    }
    auto exiting = _exitingProcesses.find(pid);
    if (exiting != _exitingProcesses.end()) {
        const std::string name = exiting->second;
        _exitingProcesses.erase(exiting);
        printVelkReport(status, pid, &name);
        return;
    }
    printVelkReport(status, pid, nullptr);
}

bool VelkManager::monitorComplete() {
    std::map<pid_t, std::string> waited(_exitingProcesses.begin(), _exitingProcesses.end());
    for (const auto& item : _processes) {
        if (item.second.pid > 0) {
            waited.emplace(item.second.pid, item.first);
        }
    }
    // A stopped instance acts on its exit request only once it runs again.
    for (const auto& item : waited) {
        kill(item.first, SIGCONT);
    }
    ExitDeadline deadline(std::move(waited), _exitGrace);
    while (true) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ECHILD) {
                return true;
            }
            QARN_ERR("Failed on waiting velk process, %s", strerror(errno));
            return false;
        }
        deadline.reaped(pid);
        processComplete(status, pid);
    }
}

void VelkManager::killerNotice() {
    {
        std::lock_guard<std::mutex> lock(_killerMutex);
        _killerWake = true;
    }
    _killerCv.notify_all();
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
    return _processes.at(name);
}

ProcessEntry* VelkManager::findProcess(pid_t pid) {
    for (auto& item : _processes) {
        if (item.second.pid == pid && pid > 0) {
            return &item.second;
        }
    }
    return nullptr;
}
