// The process manager: one transcoder process per configured instance. It
// starts, reconfigures (SIGHUP) or restarts (SIGUSR1, then a new process when
// the old one has exited) instances, reaps children on the monitor thread and
// applies the restart policy, kills instances above their resident-memory
// ceiling on the watchdog thread, and stops everything at shutdown.
//
// Lock order: manager lock (mutex()), then the router's or the statistics' lock.
// Operations marked "caller holds mutex()" do not lock themselves.
#pragma once

#include <json/json.h>
#include <qarn/QarnThreadSafety.h>
#include <sys/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "SupervisorOptions.h"
#include "process/InstanceStatus.h"
#include "process/ProcessEntry.h"
#include "process/VelkSpawner.h"

namespace DBus {
class Connection;
}
class CPUStats;
class VideoRouter;

class VelkManager {
public:
    static constexpr const char* kCoreObjectPath = "/com/qarn/velk/Core";
    static constexpr const char* kCoreBusNamePrefix = "com.qarn.velk.Core.";

    // `connection` may be null (no D-Bus: entries get no statistics proxy); it
    // must outlive the manager.
    VelkManager(std::shared_ptr<boost::asio::io_context> ioContext, std::shared_ptr<CPUStats> cpuStats,
                std::shared_ptr<VideoRouter> videoRouter, DBus::Connection* connection,
                std::shared_ptr<const SupervisorOptions> options);
    ~VelkManager();

    QarnMutex& mutex() RETURN_CAPABILITY(_mutex) { return _mutex; }

    // Starts the instance, or reloads (SIGHUP) / restarts (SIGUSR1) a running
    // one. Returns the pid, -1 on failure; throws the JSON library's or the
    // router's error for a bad instance object. Caller holds mutex(). A new
    // child is forked on the calling thread, whose end would kill it (parent-
    // death signal): call it from a thread that outlives the instances, such
    // as a task-pool thread.
    pid_t createProcess(bool& isExist, const Json::Value& instance);

    // Sends `signal`; with `forget` the instance is forgotten first and its exit
    // is only reported. Returns the pid, 0 for an unknown name, -1 when the
    // signal could not be sent. Caller holds mutex().
    pid_t sendVelkExit(const std::string& name, bool forget, int signal);

    // Monitor thread body; returns when `stop` is set (after monitorNotice()).
    void monitorHandler(const std::atomic<bool>& stop);
    // Wakes a monitor that sleeps for lack of children.
    void monitorNotice();

    // Reaps every remaining child at shutdown. Caller holds mutex().
    bool monitorComplete();
    // Reports one child reaped at shutdown and forgets it. Caller holds mutex().
    void processComplete(int status, pid_t pid);

    // Memory watchdog thread body: one scan per second until `stop` is set.
    void velkKiller(const std::atomic<bool>& stop);
    // Ends the watchdog's current sleep (used by the stop request).
    void killerNotice();

    // When the instance's delayed restart (crash-loop back-off) is due; empty
    // when it is not waiting (or unknown). Caller holds mutex().
    std::optional<RestartBackoff::Clock::time_point> restartDelayedUntil(const std::string& name) const;

    // Test seams, set before the threads run: the crash-loop back-off rules,
    // and how long shutdown waits for an instance told to exit before it is
    // killed.
    void setRestartBackoffRules(const RestartBackoffRules& rules) { _backoffRules = rules; }
    void setExitGrace(std::chrono::milliseconds grace) { _exitGrace = grace; }

    // Callers hold mutex().
    std::vector<std::string> configNames() const;
    ProcessEntry& processEntry(const std::string& name);  // std::out_of_range when unknown
    ProcessEntry* findProcess(pid_t pid);

    // The operator's view (VelkManagerStatus.cpp). Caller holds mutex().
    // One snapshot per name of `configured`, in that order, then one per
    // instance that left the configuration and is still exiting.
    std::vector<InstanceSnapshot> instanceSnapshots(const std::vector<std::string>& configured);
    // A process younger than this is "starting" (microseconds).
    void setStartingPeriod(int64_t us) { _startingPeriodUs = us; }

private:
    void handleReapedPid(int status, pid_t pid);
    void restartVelk(const std::string& name, ProcessEntry& entry);
    void restartOrDelay(const std::string& name, ProcessEntry& entry);
    void restartTimerMain();
    void eraseVelk(const std::string& name);
    bool restartPolicyAllows(const ProcessEntry& entry) const;
    pid_t doRestartVelk(const std::string& name, ProcessEntry& entry);

    // Status bookkeeping (VelkManagerStatus.cpp); caller holds _mutex.
    void noteEnd(const std::string& name, int status, const char* text, bool restarted);
    void noteExiting(const std::string& name);
    void noteExitingEnd(const std::string& name, pid_t pid, int status);
    InstanceSnapshot snapshotOf(const std::string& name);

    std::shared_ptr<boost::asio::io_context> _ioContext;       // constant after construction
    std::shared_ptr<CPUStats> _cpuStats;                       // constant after construction
    std::shared_ptr<VideoRouter> _videoRouter;                 // constant after construction
    std::unordered_map<std::string, ProcessEntry> _processes;  // guarded by _mutex
    std::unordered_map<pid_t, std::string> _exitingProcesses;  // guarded by _mutex
    DBus::Connection* _connection;                             // constant after construction
    std::shared_ptr<const SupervisorOptions> _options;         // constant after construction
    mutable QarnMutex _mutex;

    // The operator's status record of every instance started so far, and the
    // starting period; guarded by _mutex.
    std::unordered_map<std::string, InstanceStatus> _statuses;
    int64_t _startingPeriodUs = 1000000;

    std::mutex _monitorMutex;  // never held together with another lock
    std::condition_variable _monitorCv;
    bool _monitorPending = false;  // guarded by _monitorMutex

    std::mutex _killerMutex;
    std::condition_variable _killerCv;
    bool _killerWake = false;  // guarded by _killerMutex

    RestartBackoffRules _backoffRules;            // constant while threads run
    std::chrono::milliseconds _exitGrace{10000};  // constant while threads run

    // Delayed restarts are started on their own thread, which sleeps until the
    // earliest one is due; it takes _mutex only to start what is due.
    std::mutex _timerMutex;  // may be taken under _mutex, never the other way
    std::condition_variable _timerCv;
    bool _timerWake = false;  // guarded by _timerMutex
    bool _timerQuit = false;  // guarded by _timerMutex

    VelkSpawner _spawner;
    std::thread _restartTimer;  // last: started once everything above exists
};

// Log lines of the process manager, shared with the spawner.
void printLimitReport(const char* title, rlim_t soft, rlim_t hard, pid_t pid, const std::string& name);
void printVelkReport(int status, pid_t pid, const std::string* name);
