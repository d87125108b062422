// The process manager: one transcoder process per configured instance. Every
// instance has one record (ProcessEntry) with one explicit state, changed only
// by transition(): spawns, ends, stops, exit requests, reloads, configuration
// fetches and timers (starting period, exit deadline, delayed restart) all
// pass through it. Children are held by process handles (pidfds) and reached
// only through the ProcessOs seam, so no signal can reach a reaped pid.
//
// The monitor thread (owned here, alive as long as the manager) waits for any
// child to end, for a wake-up or for the next timer, takes the lock and hands
// what happened to transition(); restarts are spawned on it. Nothing waits
// under the lock except a spawn's own exec.
//
// Lock order: configuration store, then mutex(), then the notice lock, the
// router's or the statistics' lock. Operations marked REQUIRES(mutex()) are
// called with it held.
#pragma once

#include <json/json.h>
#include <qarn/QarnThreadSafety.h>
#include <sys/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "SupervisorOptions.h"
#include "process/ErrorLines.h"
#include "process/InstanceStatus.h"
#include "process/ProcessEntry.h"
#include "process/ProcessOs.h"
#include "process/StallWatch.h"

namespace DBus {
class Connection;
}
class CPUStats;
class VideoRouter;

class VelkManager {
public:
    static constexpr const char* kCoreObjectPath = "/com/qarn/velk/Core";
    static constexpr const char* kCoreBusNamePrefix = "com.qarn.velk.Core.";
    typedef ProcessOs::Clock Clock;

    // `connection` may be null (no D-Bus: nobody asks the instances for
    // statistics); the manager itself never calls the bus. Without `os` the manager uses the real one and
    // runs its monitor thread; with one (tests) it runs no thread and the
    // caller drives it with runOnce().
    VelkManager(std::shared_ptr<boost::asio::io_context> ioContext, std::shared_ptr<CPUStats> cpuStats,
                std::shared_ptr<VideoRouter> videoRouter, DBus::Connection* connection,
                std::shared_ptr<const SupervisorOptions> options, std::shared_ptr<ProcessOs> os = nullptr);
    // Kills whatever still runs (monitorComplete() normally ended it all).
    ~VelkManager();
    VelkManager(const VelkManager&) = delete;
    VelkManager& operator=(const VelkManager&) = delete;

    QarnMutex& mutex() RETURN_CAPABILITY(_mutex) { return _mutex; }
    // Whether the instances are on a bus the supervisor shares (their
    // statistics can be asked for, outside this lock).
    bool hasBus() const { return _connection != nullptr; }

    // Starts the instance, or reloads (SIGHUP) / restarts (SIGUSR1, then a new
    // process once the old one ended) a running one; any changed launch setting
    // (arguments, program, restart setting, limits) restarts it. Returns the
    // pid, -1 on failure, 0 when nothing runs (shutting down, or waiting for a
    // delayed restart); throws the JSON library's or the router's error for a
    // bad instance object. A new child is forked on the calling thread, whose
    // end would kill it (parent-death signal): call it from a thread that
    // outlives the instances, such as a task-pool thread.
    // One process per name at any time: a name whose earlier process is still
    // ending (it left the list, or was replaced) gets its record back, and its
    // new process starts once that one is gone (a planned restart).
    // `spawned`, when given, tells whether a process was started by this call;
    // with `restart` a running instance is restarted even when its settings
    // are unchanged (a changed document of the single-object form).
    pid_t createProcess(bool& isExist, const Json::Value& instance, bool* spawned = nullptr,
                        bool restart = false) REQUIRES(_mutex);

    // Asks the instance to exit with `signal` (SIGCONT goes with it, SIGKILL to
    // its process group when it has not ended by the exit deadline). With
    // `forget` it leaves the table first and its end is only reported;
    // otherwise the restart policy (or a set restartRequested) decides. Returns
    // the pid, 0 for an unknown name or one without a process, -1 when the
    // signal could not be sent.
    pid_t sendVelkExit(const std::string& name, bool forget, int signal) REQUIRES(_mutex);

    // The instance asked for its configuration (getJsonVelkConfig): a held
    // reload is sent now. Never takes mutex(), so the D-Bus thread cannot wait
    // for the manager.
    void noteConfigFetched(const std::string& name) EXCLUDES(_mutex, _noticeMutex);

    // Shutdown: from now on nothing starts; every instance is asked to exit
    // (logged "Velk "name" was requested for exit (pid=N)").
    void beginShutdown() EXCLUDES(_mutex);
    // beginShutdown(), then waits until every process has ended (the exit
    // deadline kills those that do not); false when that did not happen
    // within the deadline and a few seconds more.
    bool monitorComplete() EXCLUDES(_mutex);
    bool isShuttingDown() const REQUIRES(_mutex) { return _shuttingDown; }

    // One round of the monitor: waits (through the seam) until a child ends,
    // a wake-up, the next timer or `until`, then handles what happened. The
    // monitor thread runs it; without that thread tests call it.
    void runOnce(Clock::time_point until) EXCLUDES(_mutex);

    // Memory watchdog thread body: one scan per second until `stop` is set.
    void velkKiller(const std::atomic<bool>& stop) EXCLUDES(_mutex);
    // Ends the watchdog's current sleep (used by the stop request).
    void killerNotice();

    // When the instance's delayed restart is due; empty when it is not waiting.
    std::optional<Clock::time_point> restartDelayedUntil(const std::string& name) const REQUIRES(_mutex);

    // Set before use: the crash-loop back-off rules, the exit deadline and
    // the starting period (microseconds).
    void setRestartBackoffRules(const RestartBackoffRules& rules) { _backoffRules = rules; }
    void setExitGrace(std::chrono::milliseconds grace) { _exitGrace = grace; }
    void setStartingPeriod(int64_t us) REQUIRES(_mutex) { _startingPeriod = std::chrono::microseconds(us); }

    // The statistics rounds' view: instances whose process can be asked
    // (starting or running, with a bus proxy), and those the stall watch judges.
    std::vector<std::pair<std::string, pid_t>> statisticsTargets() const REQUIRES(_mutex);
    std::vector<StallWatch::Candidate> stallCandidates() const REQUIRES(_mutex);
    // Ends the instance's process `pid` for a stall, like a watchdog kill,
    // and starts it again whatever its restart policy; `reason` is logged and
    // becomes its last end's text. Nothing when `pid` is no longer its process.
    void endStalled(const std::string& name, pid_t pid, const std::string& reason) EXCLUDES(_mutex);

    // The last lines the instance's processes wrote to their standard error, newest first.
    std::vector<std::string> errorOutput(const std::string& name, size_t count) const {
        return _errorLines->lines(name, count);
    }

    // Why the instance's current process could not execute its program (it
    // ends with status 1), or "": what a launch result shows instead of its pid.
    std::string execFailure(const std::string& name) const REQUIRES(_mutex);

    // Hand-over to a new program image (VelkManagerHandover.cpp): the table and
    // the instances' history as a JSON object, and the new image taking it
    // back. adopt() opens handles to the processes again (they are still this
    // process's children) and touches none of them; an instance whose process
    // is no child of this one is started again. False, with `error`, and
    // nothing changed, when `state` is not such an object.
    Json::Value handoverState() REQUIRES(_mutex);
    bool adopt(const Json::Value& state, std::string& error) EXCLUDES(_mutex);

    // Restarts, one at a time, every instance whose process runs a program
    // file that was replaced since it started (an upgrade): each is asked to
    // exit and started again once the previous one is back on air (running).
    // An instance that does not come back (ends for good, backs off) stops
    // the round. Returns the names still to be restarted, in order; names
    // already waiting stay in the round.
    std::vector<std::string> restartOlderOneByOne() REQUIRES(_mutex);

    std::vector<std::string> configNames() const REQUIRES(_mutex);
    ProcessEntry& processEntry(const std::string& name) REQUIRES(_mutex);  // std::out_of_range when unknown
    ProcessEntry* findProcess(pid_t pid) REQUIRES(_mutex);

    // The operator's view (VelkManagerStatus.cpp). One snapshot per name of
    // `configured`, in that order, then one per instance that left the
    // configuration and is still exiting. With `showLeft`, then one per name
    // that left the configuration and whose last process has ended: shown
    // this once, its record is dropped.
    std::vector<InstanceSnapshot> instanceSnapshots(const std::vector<std::string>& configured,
                                                    bool showLeft = false) REQUIRES(_mutex);

    // Called (with the lock held, so it must not block) when a spawn fails
    // for a reason that no retry can mend; the supervisor then shuts down in
    // order. Set before the threads run.
    void setFatalHandler(std::function<void()> handler) { _fatalHandler = std::move(handler); }

private:
    struct Event {
        enum Kind {
            Launch,              // start a process now
            PeriodOver,          // the starting period ended
            Ended,               // the process ended (status)
            StoppedOrContinued,  // reported only (status)
            ExitRequest,         // signal
            Reload,              // SIGHUP, held until the first configuration fetch
            ConfigFetched,
            DeadlineDue,  // the exit deadline passed
            RestartDue,   // the delayed restart is due
            Adopt,        // taken over from the previous program image
            Stalled,      // no progress or no answer for the stall timeout (reason)
        } kind;
        int status = 0;
        int signal = 0;
        bool settingsChanged = false;  // ExitRequest: its failure is told as the SIGVELKEXIT of a change
        std::string reason{};          // Stalled
    };
    // The only place a record's state changes. Returns a pid for the callers'
    // answers (-1 failure, 0 none). A record left in state Exited is dropped
    // by sweep().
    pid_t transition(ProcessEntry& entry, const Event& event) REQUIRES(_mutex);
    pid_t launch(ProcessEntry& entry, bool first) REQUIRES(_mutex);
    void adoptHandle(ProcessEntry& entry) REQUIRES(_mutex);
    void spawnFailed(ProcessEntry& entry, int error, bool first) REQUIRES(_mutex);
    // The round of restartOlderOneByOne(): asks the next instance to restart,
    // or moves on once the current one is back on air or stops the round.
    void advanceOlderRound() REQUIRES(_mutex);
    void processEnded(ProcessEntry& entry, int status) REQUIRES(_mutex);
    void restartOrDelay(ProcessEntry& entry) REQUIRES(_mutex);
    pid_t signalProcess(ProcessEntry& entry, int signal, const char* failure) REQUIRES(_mutex);
    bool restartPolicyAllows(const ProcessEntry& entry) const;
    void sweep() REQUIRES(_mutex);
    void handleChanges() REQUIRES(_mutex);
    // Hands the configuration fetches noticed since the last call to their records.
    void takeFetchNotices() REQUIRES(_mutex);
    Clock::time_point nextTimer(const ProcessEntry& entry) const REQUIRES(_mutex);
    bool anyProcess() const REQUIRES(_mutex);
    void monitorMain();
    // The process's standard error closed; `message` is its last error line.
    void noteErrorEnd(const std::string& name, pid_t pid, const std::string& message) EXCLUDES(_mutex);

    // Status bookkeeping (VelkManagerStatus.cpp).
    InstanceSnapshot snapshotOf(const std::string& name) REQUIRES(_mutex);

    std::shared_ptr<boost::asio::io_context> _ioContext;  // constant after construction
    std::shared_ptr<CPUStats> _cpuStats;                  // constant after construction
    std::shared_ptr<VideoRouter> _videoRouter;            // constant after construction
    DBus::Connection* _connection;                        // constant after construction
    std::shared_ptr<const SupervisorOptions> _options;    // constant after construction
    std::shared_ptr<ProcessOs> _os;                       // constant after construction
    mutable QarnMutex _mutex ACQUIRED_BEFORE(_noticeMutex);

    // The configured instances, and those that left the configuration and
    // whose process is still ending.
    std::unordered_map<std::string, std::unique_ptr<ProcessEntry>> _processes GUARDED_BY(_mutex);
    std::vector<std::unique_ptr<ProcessEntry>> _leaving GUARDED_BY(_mutex);
    bool _shuttingDown GUARDED_BY(_mutex) = false;
    std::deque<std::string> _olderRound GUARDED_BY(_mutex);  // front: restarting now, once asked
    bool _olderRoundAsked GUARDED_BY(_mutex) = false;
    bool _quit GUARDED_BY(_mutex) = false;
    // The operator's history of every instance started so far (start times,
    // restarts, last end); the state itself is the record's.
    std::unordered_map<std::string, InstanceStatus> _statuses GUARDED_BY(_mutex);
    Clock::duration _startingPeriod GUARDED_BY(_mutex) = std::chrono::seconds(1);
    std::condition_variable _changed;  // notified after every round, with _mutex

    // Configuration fetches reported by the D-Bus thread, handed over on the next round.
    QarnMutex _noticeMutex;
    std::vector<std::string> _fetched GUARDED_BY(_noticeMutex);

    std::mutex _killerMutex;
    std::condition_variable _killerCv;
    bool _killerWake = false;  // guarded by _killerMutex

    std::function<void()> _fatalHandler;          // constant while threads run
    RestartBackoffRules _backoffRules;            // constant while threads run
    std::chrono::milliseconds _exitGrace{10000};  // constant while threads run

    std::unique_ptr<InstanceErrorLines> _errorLines;  // constant after construction; locks itself
    std::thread _monitor;                             // last: started once everything above exists
};

// Log lines of the process manager, shared with the spawner.
void printLimitReport(const char* title, rlim_t soft, rlim_t hard, pid_t pid, const std::string& name);
void printVelkReport(int status, pid_t pid, const std::string* name);
