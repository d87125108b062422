// The process manager's state machine through a fake operating system: the
// restart table, the back-off, exit deadlines, held reloads and shutdown,
// driven step by step with a clock of the test's own. No real process runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "CPUStats.h"
#include "SupervisorTestKit.h"
#include "process/VelkManager.h"
#include "video/VideoRouter.h"

namespace {

class FakeOs : public ProcessOs {
public:
    struct Child {
        pid_t pid = 0;
        std::string program;
        std::thread::id spawnedBy;
        std::vector<int> signals;   // through the handle, in order
        std::optional<int> end;     // wait status once ended
        std::optional<int> notice;  // a stop or continue to report
        bool released = false;
    };

    Spawned spawn(const SpawnRequest& request) override {
        Spawned spawned;
        if (spawnError != 0) {
            spawned.error = spawnError;
            ++failedSpawns;
            return spawned;
        }
        spawned.pid = _nextPid++;
        spawned.handle = _nextHandle++;
        Child child;
        child.pid = spawned.pid;
        child.program = request.programPath;
        child.spawnedBy = std::this_thread::get_id();
        _children[spawned.handle] = child;
        _order.push_back(spawned.handle);
        return spawned;
    }
    int adopt(pid_t pid, int& error) override {
        for (auto& item : _children) {
            if (item.second.pid == pid && !item.second.released && !strangers.count(pid)) {
                ++adopted;
                return item.first;
            }
        }
        error = ECHILD;
        return -1;
    }
    int signal(int handle, int sig) override {
        Child& child = _children.at(handle);
        if (child.released) {
            ++signalsAfterRelease;
            return ESRCH;
        }
        child.signals.push_back(sig);
        return 0;
    }
    int signalGroup(pid_t group, int sig) override {
        groupSignals.emplace_back(group, sig);
        return 0;
    }
    Change poll(int handle, int& status) override {
        Child& child = _children.at(handle);
        if (child.notice) {
            status = *child.notice;
            child.notice.reset();
            return Change::StoppedOrContinued;
        }
        if (child.end) {
            status = *child.end;
            return Change::Ended;
        }
        return Change::None;
    }
    void release(int handle) override { _children.at(handle).released = true; }
    void wait(const std::vector<int>&, Clock::time_point) override {}
    void wake() override {}
    Clock::time_point now() override { return clock; }

    // The n-th child started (0 first).
    Child& child(size_t n) { return _children.at(_order.at(n)); }
    size_t started() const { return _order.size(); }
    void end(size_t n, int status) { child(n).end = status; }

    Clock::time_point clock = Clock::time_point() + std::chrono::hours(1);
    std::vector<std::pair<pid_t, int>> groupSignals;
    int signalsAfterRelease = 0;
    std::set<pid_t> strangers;  // pids adopt() does not find among the children
    int adopted = 0;
    int spawnError = 0;  // every spawn fails with it while set
    int failedSpawns = 0;

private:
    std::map<int, Child> _children;
    std::vector<int> _order;
    pid_t _nextPid = 1000;
    int _nextHandle = 100;
};

int exited(int code) {
    return code << 8;
}

class ProcessTransitionTest : public ::testing::Test {
protected:
    void start(const SupervisorOptions& options = SupervisorOptions()) {
        _os = std::make_shared<FakeOs>();
        _manager = std::make_unique<VelkManager>(
            std::make_shared<boost::asio::io_context>(), std::make_shared<CPUStats>(),
            std::make_shared<VideoRouter>(), nullptr, std::make_shared<SupervisorOptions>(options), _os);
    }
    void TearDown() override { EXPECT_EQ(_os->signalsAfterRelease, 0); }

    pid_t create(const Json::Value& instance, bool* spawned = nullptr, bool restart = false) {
        QarnLock lock(_manager->mutex());
        bool isExist = false;
        return _manager->createProcess(isExist, instance, spawned, restart);
    }
    Json::Value status(const std::string& name) {
        QarnLock lock(_manager->mutex());
        return _manager->instanceSnapshots({name})[0].toJson();
    }
    static Json::Value instance(const std::string& name) {
        Json::Value value(Json::objectValue);
        value["velk_name_id"] = name;
        value["velk_config"]["name"] = name;
        return value;
    }
    pid_t exitRequest(const std::string& name, bool forget, bool restart) {
        QarnLock lock(_manager->mutex());
        if (restart) {
            _manager->processEntry(name).restartRequested = true;
        }
        return _manager->sendVelkExit(name, forget, SIGUSR1);
    }
    void step(std::chrono::milliseconds advance = std::chrono::milliseconds(0)) {
        _os->clock += advance;
        _manager->runOnce(_os->clock);
    }
    std::string state(const std::string& name) {
        QarnLock lock(_manager->mutex());
        return _manager->instanceSnapshots({name})[0].state;
    }
    bool known(const std::string& name) {
        QarnLock lock(_manager->mutex());
        auto names = _manager->configNames();
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    svtest::LogCapture _log;
    std::shared_ptr<FakeOs> _os;
    std::unique_ptr<VelkManager> _manager;
};

// Every end and whether it starts the instance again, with force restart off
// and on; the process group goes with every end, and nothing is signalled once
// the handle was released.
TEST_F(ProcessTransitionTest, RestartTable) {
    const struct {
        int status;
        bool withoutForce;
        bool withForce;
    } cases[] = {
        {exited(0), false, false},  {exited(1), false, true},  {exited(5), false, false},
        {exited(17), true, true},   {exited(18), true, true},  {exited(19), true, true},
        {exited(225), false, true}, {exited(226), true, true}, {exited(240), false, false},
        {exited(241), false, true}, {SIGSEGV, true, true},     {SIGBUS, true, true},
        {SIGINT, false, true},      {SIGQUIT, false, true},    {SIGABRT | 0x80, false, true},
        {SIGKILL, false, true},     {SIGTERM, false, true},
    };
    for (bool force : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "status " << c.status << " force " << force);
            SupervisorOptions options;
            options.forceRestart = force;
            start(options);
            ASSERT_GT(create(instance("a")), 0);
            _os->end(0, c.status);
            step();
            const bool restarted = force ? c.withForce : c.withoutForce;
            EXPECT_EQ(_os->started(), restarted ? 2u : 1u);
            EXPECT_EQ(known("a"), restarted);
            EXPECT_EQ(_os->groupSignals, (std::vector<std::pair<pid_t, int>>{{1000, SIGKILL}}));
            EXPECT_TRUE(_os->child(0).released);
            EXPECT_EQ(state("a"), restarted ? "starting" : "exited");
        }
    }
}

// Stops and continues are reported only, even with a restart pending.
TEST_F(ProcessTransitionTest, StopAndContinueAreOnlyReported) {
    start();
    ASSERT_GT(create(instance("a")), 0);
    Json::Value changed = instance("a");
    changed["soft_memory_limit"] = 3000000000u;
    EXPECT_EQ(create(changed), 1000);
    _os->child(0).notice = (SIGSTOP << 8) | 0x7f;
    step();
    _os->child(0).notice = 0xffff;
    step();
    EXPECT_EQ(_os->started(), 1u);
    EXPECT_EQ(state("a"), "stopping");
    EXPECT_EQ(_os->child(0).signals, (std::vector<int>{SIGUSR1, SIGCONT}));
    _os->end(0, exited(0));
    step();
    EXPECT_EQ(_os->started(), 2u);
}

// Every exit request has a deadline: SIGCONT goes with it, SIGKILL to the
// process group (and the process) when it has not ended in time.
TEST_F(ProcessTransitionTest, ExitDeadline) {
    const struct {
        const char* name;
        bool forget;
        bool restart;
        size_t startedAfter;  // processes started once it ended
    } cases[] = {
        {"api-restart", false, true, 2},
        {"removal", true, false, 1},
    };
    size_t kills = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        _manager->setExitGrace(std::chrono::milliseconds(10000));
        ASSERT_GT(create(instance("a")), 0);
        EXPECT_EQ(exitRequest("a", c.forget, c.restart), 1000);
        EXPECT_EQ(_os->child(0).signals, (std::vector<int>{SIGUSR1, SIGCONT}));
        step(std::chrono::milliseconds(9999));
        EXPECT_TRUE(_os->groupSignals.empty());
        EXPECT_EQ(state("a"), "stopping");
        step(std::chrono::milliseconds(1));
        EXPECT_EQ(_os->groupSignals, (std::vector<std::pair<pid_t, int>>{{1000, SIGKILL}}));
        EXPECT_EQ(_os->child(0).signals, (std::vector<int>{SIGUSR1, SIGCONT, SIGKILL}));
        EXPECT_EQ(
            _log.count("Velk has not exited 10000 ms after the exit request, sending SIGKILL (pid=1000) "
                       "(name_id=a)"),
            ++kills);
        _os->end(0, SIGKILL);
        step();
        EXPECT_EQ(_os->started(), c.startedAfter);
        EXPECT_EQ(known("a"), !c.forget);
    }
}

// A reload goes only to a process that has fetched its configuration; until
// then it is held, and sent once.
TEST_F(ProcessTransitionTest, ReloadHeldUntilFetched) {
    start();
    ASSERT_GT(create(instance("a")), 0);
    EXPECT_EQ(create(instance("a")), 1000);
    EXPECT_EQ(create(instance("a")), 1000);
    step();
    EXPECT_TRUE(_os->child(0).signals.empty());
    _manager->noteConfigFetched("a");
    step();
    EXPECT_EQ(_os->child(0).signals, std::vector<int>{SIGHUP});
    EXPECT_EQ(create(instance("a")), 1000);
    EXPECT_EQ(_os->child(0).signals, (std::vector<int>{SIGHUP, SIGHUP}));
    // A new process starts unfetched again.
    _os->end(0, SIGSEGV);
    step();
    EXPECT_EQ(create(instance("a")), 1001);
    EXPECT_TRUE(_os->child(1).signals.empty());
}

// Changed launch settings restart the instance with them.
TEST_F(ProcessTransitionTest, AnyChangedLaunchSettingRestarts) {
    const struct {
        const char* key;
        Json::Value value;
    } cases[] = {
        {"path_to_binary", "/opt/velk-2/velk"},     {"force_restart", true},
        {"soft_memory_limit", 3000000000u},         {"max_rss_memory", 2000000u},
        {"velk_nvidia_pci_bus_id", "0000:01:00.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        start();
        ASSERT_GT(create(instance("a")), 0);
        Json::Value changed = instance("a");
        changed[c.key] = c.value;
        EXPECT_EQ(create(changed), 1000);
        EXPECT_EQ(_os->child(0).signals, (std::vector<int>{SIGUSR1, SIGCONT}));
        _os->end(0, exited(0));
        step();
        ASSERT_EQ(_os->started(), 2u);
        if (std::string(c.key) == "path_to_binary") {
            EXPECT_EQ(_os->child(1).program, "/opt/velk-2/velk");
        }
        EXPECT_EQ(create(changed), 1001);  // unchanged now: held reload, no restart
        EXPECT_TRUE(_os->child(1).signals.empty());
    }
}

// A crash loop backs off; its wait ends by the clock, by a restart request or
// by changed settings, and a removal ends it without a start.
TEST_F(ProcessTransitionTest, BackoffEndsByClockRestartOrChange) {
    SupervisorOptions options;
    options.forceRestart = true;
    start(options);
    ASSERT_GT(create(instance("a")), 0);
    for (size_t n = 0; n < 5; ++n) {
        _os->end(n, exited(1));
        step();
    }
    EXPECT_EQ(_os->started(), 6u);
    _os->end(5, exited(1));
    step();
    EXPECT_EQ(_os->started(), 6u);
    EXPECT_EQ(state("a"), "backoff");
    step(std::chrono::milliseconds(99));
    EXPECT_EQ(_os->started(), 6u);
    step(std::chrono::milliseconds(1));
    EXPECT_EQ(_os->started(), 7u);
    EXPECT_EQ(state("a"), "starting");

    _os->end(6, exited(1));
    step();
    EXPECT_EQ(state("a"), "backoff");  // 200 ms now
    // A restart request (its thread may end before the instance, taking the
    // child with it) is started by the monitor.
    std::thread([&] { EXPECT_EQ(exitRequest("a", false, true), 0); }).join();
    EXPECT_EQ(_os->started(), 7u);
    step();
    EXPECT_EQ(_os->started(), 8u);
    EXPECT_EQ(_os->child(7).spawnedBy, std::this_thread::get_id());
    EXPECT_EQ(state("a"), "starting");

    _os->end(7, exited(1));
    step();
    Json::Value changed = instance("a");
    changed["path_to_binary"] = "/opt/velk-2/velk";
    EXPECT_EQ(create(changed), 1008);
    EXPECT_EQ(_os->child(8).program, "/opt/velk-2/velk");

    _os->end(8, exited(1));
    step();
    EXPECT_EQ(state("a"), "backoff");
    EXPECT_EQ(exitRequest("a", true, false), 0);
    EXPECT_FALSE(known("a"));
    step(std::chrono::minutes(1));
    EXPECT_EQ(_os->started(), 9u);
}

// A hand-over to a new program image: the next manager takes the table and
// the history back without signalling any process; an end during the
// hand-over goes through the restart policy, and an instance whose pid is no
// child of the new image is started again.
TEST_F(ProcessTransitionTest, HandOverKeepsProcessesAndHistoryWithoutASignal) {
    SupervisorOptions options;
    options.forceRestart = true;
    start(options);
    RestartBackoffRules rules;
    rules.quickRestarts = 0;  // every restart waits 100 ms, then 200 ms
    _manager->setRestartBackoffRules(rules);
    for (const char* name : {"crashed", "steady", "leaving", "waiting", "stranger"}) {
        ASSERT_GT(create(instance(name)), 0);
    }
    _os->end(0, exited(1));
    step();
    step(std::chrono::milliseconds(100));  // "crashed" runs again as the 6th child
    ASSERT_EQ(_os->started(), 6u);
    _os->end(3, exited(1));
    step();
    exitRequest("leaving", true, false);
    ASSERT_EQ(state("waiting"), "backoff");

    Json::Value handed;
    {
        QarnLock lock(_manager->mutex());
        handed = _manager->handoverState();
    }
    size_t signalsBefore = 0;
    for (size_t n = 0; n < _os->started(); ++n) {
        signalsBefore += _os->child(n).signals.size();
    }
    _os->end(1, exited(1));                    // "steady" ends while the images change
    _os->strangers.insert(_os->child(4).pid);  // "stranger" is not a child of the new image
    // The old image is replaced by exec, never destroyed.
    VelkManager* old = _manager.release();
    (void)old;
    _manager = std::make_unique<VelkManager>(std::make_shared<boost::asio::io_context>(),
                                             std::make_shared<CPUStats>(), std::make_shared<VideoRouter>(),
                                             nullptr, std::make_shared<SupervisorOptions>(options), _os);
    _manager->setRestartBackoffRules(rules);
    std::string error;
    ASSERT_TRUE(_manager->adopt(handed, error)) << error;
    EXPECT_EQ(_os->adopted, 3);  // crashed, steady, leaving
    size_t signalsAfter = 0;
    for (size_t n = 0; n < 6; ++n) {
        signalsAfter += _os->child(n).signals.size();
    }
    EXPECT_EQ(signalsAfter, signalsBefore);
    {
        QarnLock lock(_manager->mutex());
        const std::vector<InstanceSnapshot> now =
            _manager->instanceSnapshots({"crashed", "steady", "waiting"});
        EXPECT_EQ(now[0].pid, _os->child(5).pid);
        EXPECT_EQ(now[0].unplannedRestarts, 1u);
        EXPECT_EQ(now[1].pid, _os->child(1).pid);
        EXPECT_STREQ(now[2].state, "backoff");
        // What nothing touched is handed on unchanged.
        const Json::Value again = _manager->handoverState();
        EXPECT_EQ(again["statuses"]["crashed"], handed["statuses"]["crashed"]);
        EXPECT_EQ(again["instances"][0], handed["instances"][0]);
    }
    // "stranger" lost its process without a status: the restart policy's start.
    EXPECT_EQ(_os->started(), 6u);
    EXPECT_EQ(state("stranger"), "backoff");

    step();  // the end of "steady" is seen and handled by the restart policy
    EXPECT_EQ(state("steady"), "backoff");
    step(std::chrono::milliseconds(100));
    EXPECT_EQ(_os->started(), 9u);
    for (const char* name : {"steady", "stranger", "waiting"}) {  // "waiting": its delayed start came due
        EXPECT_EQ(state(name), "starting") << name;
    }
    EXPECT_EQ(_os->child(2).signals, (std::vector<int>{SIGUSR1, SIGCONT}));  // "leaving" is still exiting
}

// Shutdown: every instance is asked to exit, nothing starts any more (not a
// restart, not an apply), and those that do not end are killed at the deadline.
TEST_F(ProcessTransitionTest, NothingStartsWhileShuttingDown) {
    start();
    _manager->setExitGrace(std::chrono::milliseconds(10000));
    ASSERT_GT(create(instance("a")), 0);
    ASSERT_GT(create(instance("b")), 0);
    _manager->beginShutdown();
    EXPECT_EQ(_log.count("Velk \"a\" was requested for exit (pid=1000)"), 1u);
    EXPECT_EQ(_log.count("Velk \"b\" was requested for exit (pid=1001)"), 1u);
    EXPECT_EQ(create(instance("c")), 0);
    _os->end(0, exited(19));  // would restart at any other time
    step();
    EXPECT_EQ(_os->started(), 2u);
    step(std::chrono::milliseconds(10000));
    EXPECT_EQ(_os->groupSignals.back(), (std::pair<pid_t, int>{1001, SIGKILL}));
    _os->end(1, SIGKILL);
    EXPECT_TRUE(_manager->monitorComplete());
    EXPECT_EQ(_os->started(), 2u);
}

// A process that cannot be created for want of tasks, descriptors or memory
// is the instance's failure (its reason shown, the back-off, a retry); any
// other reason is handed to the fatal handler, which must not stop anything
// here (it runs under the manager's lock). On the first start as on a restart.
TEST_F(ProcessTransitionTest, SpawnFailures) {
    const struct {
        int error;
        bool fatal;
    } cases[] = {{EAGAIN, false}, {EMFILE, false}, {ENOMEM, false}, {ENOSYS, true}, {EPERM, true}};
    for (bool first : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << strerror(c.error) << (first ? " first" : " restart"));
            const std::string reason =
                std::string(first ? "Failed to fork process, " : "Failed to fork, ") + strerror(c.error);
            const std::string line = reason + " (name_id=a)" + (c.fatal ? ". Going to exit!" : "");
            const size_t logged = _log.count(line);
            start();
            int fatals = 0;
            _manager->setFatalHandler([&] { ++fatals; });
            if (!first) {
                ASSERT_GT(create(instance("a")), 0);
                _os->spawnError = c.error;
                _os->end(0, SIGSEGV);
                step();
            } else {
                _os->spawnError = c.error;
                bool spawned = true;
                EXPECT_EQ(create(instance("a"), &spawned), -1);
                EXPECT_FALSE(spawned);
            }
            EXPECT_EQ(fatals, c.fatal ? 1 : 0);
            EXPECT_EQ(_log.count(line), logged + 1);
            EXPECT_EQ(state("a"), "backoff");
            EXPECT_EQ(status("a")["last_end"]["text"], reason);
            EXPECT_EQ(status("a")["last_end"]["exit_status"], 1);
            {
                QarnLock lock(_manager->mutex());
                EXPECT_EQ(_manager->execFailure("a"), reason);
            }
            // Tried again after the back-off (never at once, which would spin).
            step(std::chrono::milliseconds(99));
            EXPECT_EQ(_os->failedSpawns, 1);
            step(std::chrono::milliseconds(1));
            EXPECT_EQ(_os->failedSpawns, 2);
            _os->spawnError = 0;
            step(std::chrono::milliseconds(100));
            EXPECT_EQ(state("a"), "starting");
            EXPECT_EQ(status("a")["unplanned_restarts"].asInt(), first ? 0 : 1);
        }
    }
}

// One process per name: a name that comes back while its earlier process
// still runs (removed and re-added, or a changed single-object document)
// keeps its record, and the new process starts only once the old one ended,
// as a planned restart.
TEST_F(ProcessTransitionTest, NameComingBackWaitsForItsEndingProcess) {
    start();
    ASSERT_GT(create(instance("a")), 0);
    step();
    EXPECT_EQ(exitRequest("a", true, false), 1000);
    EXPECT_FALSE(known("a"));
    bool spawned = true;
    EXPECT_EQ(create(instance("a"), &spawned), 1000);
    EXPECT_FALSE(spawned);
    EXPECT_TRUE(known("a"));
    EXPECT_EQ(state("a"), "stopping");
    EXPECT_EQ(_os->child(0).signals, (std::vector<int>{SIGUSR1, SIGCONT}));  // asked once
    step();
    EXPECT_EQ(_os->started(), 1u);
    _os->end(0, exited(0));
    step();
    EXPECT_EQ(_os->started(), 2u);
    EXPECT_EQ(status("a")["planned_restarts"].asInt(), 1);
    EXPECT_EQ(status("a")["unplanned_restarts"].asInt(), 0);

    // The single-object form: a changed document restarts the instance even
    // with unchanged launch settings; the old process is asked to exit once.
    EXPECT_EQ(create(instance("a"), &spawned, true), 1001);
    EXPECT_FALSE(spawned);
    EXPECT_EQ(create(instance("a"), &spawned, true), 1001);
    EXPECT_EQ(_os->child(1).signals, (std::vector<int>{SIGUSR1, SIGCONT}));
    _os->end(1, SIGUSR1);  // before it could set up its handler: still the end it was asked for
    step();
    EXPECT_EQ(_os->started(), 3u);
    EXPECT_EQ(status("a")["planned_restarts"].asInt(), 2);
    EXPECT_EQ(status("a")["unplanned_restarts"].asInt(), 0);
}

// A death by SIGUSR1 is a crash only when nobody asked the process to exit.
TEST_F(ProcessTransitionTest, DeathBySigusr1AfterAnExitRequestIsNoCrash) {
    start();
    ASSERT_GT(create(instance("a")), 0);
    {
        QarnLock lock(_manager->mutex());
        EXPECT_EQ(_manager->sendVelkExit("a", false, SIGUSR1), 1000);
    }
    _os->end(0, SIGUSR1);
    step();
    EXPECT_EQ(_os->started(), 1u);
    EXPECT_EQ(state("a"), "exited");

    start();
    ASSERT_GT(create(instance("a")), 0);
    _os->end(0, SIGUSR1);
    step();
    EXPECT_EQ(_os->started(), 2u);
    EXPECT_EQ(status("a")["unplanned_restarts"].asInt(), 1);
}

// The record of a name that left the configuration goes once its last end
// has been shown; a configured one that ended stays.
TEST_F(ProcessTransitionTest, LeftNameIsShownOnceAfterItsEnd) {
    start();
    ASSERT_GT(create(instance("gone")), 0);
    ASSERT_GT(create(instance("done")), 0);
    EXPECT_EQ(exitRequest("gone", true, false), 1000);
    _os->end(0, exited(0));
    _os->end(1, exited(0));
    step();
    auto names = [&] {
        QarnLock lock(_manager->mutex());
        std::vector<std::string> out;
        for (const InstanceSnapshot& snapshot : _manager->instanceSnapshots({"done"}, true)) {
            out.push_back(snapshot.name + " " + snapshot.state + " " +
                          std::to_string(snapshot.lastEnd ? snapshot.lastEnd->exitStatus() : -1));
        }
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"done exited 0", "gone exited 0"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"done exited 0"}));
}

}  // namespace
