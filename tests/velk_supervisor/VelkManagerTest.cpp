// The process manager with real children (TestChild) and its monitor thread.
#include "process/VelkManager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <fstream>
#include <optional>

#include "CPUStats.h"
#include "SupervisorTestKit.h"
#include "video/VideoRouter.h"

using namespace svtest;

namespace {

// Fixture for tests that drive a real VelkManager against TestChild processes. Each test gets a
// fresh directory and log capture, builds the manager with startManager, and has it torn down by
// stopManager. The _stop flag and the _killer thread are used only by the watchdog tests.
class VelkManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Children started from this process inherit a zero core size, which matters for the crash
        // cases of the restart policy (signals 11, 7, 6 and 3).
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // From here on, instances run TestChild, which writes its pid, info and event files below
        // _dir, where child() finds them.
        useTestChild(_dir.path());
    }

    // Runs even when an assertion returned early, so every child a test started is killed before
    // the next test.
    void TearDown() override { stopManager(); }

    // A manager with its own io_context and a fresh CPUStats. The CPUStats is also kept in
    // _cpuStats so tests can check velkStats by instance name. The options are copied into the
    // shared_ptr the manager receives.
    void startManager(const SupervisorOptions& options = SupervisorOptions()) {
        // Cleared so that a watchdog thread started after this call keeps looping until
        // stopManager sets it again.
        _stop = false;
        _cpuStats = std::make_shared<CPUStats>();
        _manager = std::make_unique<VelkManager>(std::make_shared<boost::asio::io_context>(), _cpuStats,
                                                 std::make_shared<VideoRouter>(), nullptr,
                                                 std::make_shared<SupervisorOptions>(options));
    }

    // Shutdown order: set _stop, send SIGKILL exit requests to every known instance, wait for the
    // monitor, then stop the watchdog thread, and only then destroy the manager. Does nothing when
    // startManager was never called.
    void stopManager() {
        if (!_manager) {
            return;
        }
        // Set before killerNotice below, so velkKiller sees the stop request once it is woken.
        _stop = true;
        {
            // The lock is held across the whole loop, as the tests do for every call that reads or
            // changes instances.
            QarnLock lock(_manager->mutex());
            for (const auto& name : _manager->configNames()) {
                _manager->sendVelkExit(name, true, SIGKILL);
            }
        }
        // A false result fails the test here during teardown, not in the test body.
        EXPECT_TRUE(_manager->monitorComplete());
        // Only the watchdog tests start _killer. killerNotice comes before join, because join
        // waits for velkKiller to return.
        if (_killer.joinable()) {
            _manager->killerNotice();
            _killer.join();
        }
        _manager.reset();
    }

    // Wraps createProcess under the manager lock. The tests show what comes back: the new pid for
    // a new name, the running pid for a known one (reload or restart), and 0 once shutdown has
    // begun. isExistOut is written only when a pointer is given.
    pid_t create(const Json::Value& instance, bool* isExistOut = nullptr) {
        QarnLock lock(_manager->mutex());
        bool isExist = false;
        pid_t pid = _manager->createProcess(isExist, instance);
        if (isExistOut) {
            *isExistOut = isExist;
        }
        return pid;
    }

    // The smallest instance the manager accepts. For example, instance("a") gives {"velk_name_id":
    // "a", "velk_config": {"name": "a"}}.
    static Json::Value instance(const std::string& name) {
        Json::Value value(Json::objectValue);
        value["velk_name_id"] = name;
        value["velk_config"]["name"] = name;
        return value;
    }

    // The restart-policy tests use this to tell a forgotten instance (false) from one that was
    // restarted or only reported (true).
    bool known(const std::string& name) {
        QarnLock lock(_manager->mutex());
        auto names = _manager->configNames();
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    ChildFiles child(const std::string& name) const { return ChildFiles(_dir.path(), name); }

    TempDir _dir;
    // While the fixture lives, every log line of this process, including the manager's, goes to
    // one file that the count and waitFor checks read.
    LogCapture _log;
    // Shared by reference with velkKiller on _killer. Atomic because the test thread writes it
    // while the watchdog thread reads it.
    std::atomic<bool> _stop{false};
    std::shared_ptr<CPUStats> _cpuStats;
    std::unique_ptr<VelkManager> _manager;
    std::thread _killer;
};

// Builds a log message as the manager ends it. For example, withPid("Child has been exited,
// status=0", 123, "a") gives "Child has been exited, status=0 (pid=123) (name_id=a)".
std::string withPid(const std::string& text, pid_t pid, const std::string& name) {
    return text + " (pid=" + std::to_string(pid) + ") (name_id=" + name + ")";
}

TEST_F(VelkManagerTest, StartsChildWithArgumentsPreloadAndOwnProcessGroup) {
    // Saved first, so the test can show that the preload goes only into the child's environment.
    const char* preloadBefore = getenv("LD_PRELOAD");
    startManager();
    pid_t pid = create(instance("tv1"));
    ASSERT_GT(pid, 0);
    ChildFiles files = child("tv1");
    ASSERT_TRUE(files.waitForPids(1));
    EXPECT_EQ(files.pids()[0], pid);
    // The argument vector the manager builds: program name, config name, D-Bus flags, and a
    // trailing empty argument.
    EXPECT_EQ(files.arguments(pid),
              (std::vector<std::string>{"velk", "--supervisor-config-name=tv1", "--supervisor-dbus",
                                        "--dbus-address=session", ""}));
    // The value that useTestChild put into VELK_SV_PRELOAD_LIBRARY.
    EXPECT_EQ(files.infoValue(pid, "LD_PRELOAD"), "libc.so.6");
    EXPECT_EQ(files.infoValue(pid, "RLIMIT_AS"), "infinite infinite");
    // The child leads its own process group; the group kill in
    // HelperInTheProcessGroupEndsWithTheInstance relies on this.
    EXPECT_EQ(getpgid(pid), pid);
    // The supervisor's own environment never gains the preload variable.
    EXPECT_EQ(getenv("LD_PRELOAD"), preloadBefore);
    EXPECT_EQ(_log.count(withPid("Initial maximum virtual memory limits: soft = infinite hard = infinite,",
                                 pid, "tv1")),
              1u);

    // The manager registers the new pid with CPUStats under the instance name.
    VelkStats stats;
    EXPECT_TRUE(_cpuStats->velkStats("tv1", stats));
    EXPECT_EQ(stats.pid, pid);
}

// With both environment overrides removed, the program comes from the instance's path_to_binary
// key and the preload falls back to its built-in default. Only the recorded LD_PRELOAD value is
// checked.
TEST_F(VelkManagerTest, DefaultPreloadLibraryAndProgramFromInstance) {
    unsetenv("VELK_SV_PRELOAD_LIBRARY");
    unsetenv("VELK_SV_PATH_TO_BINARY");
    startManager();
    Json::Value inst = instance("p");
    inst["path_to_binary"] = VELK_SV_TEST_CHILD_BINARY;
    pid_t pid = create(inst);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(child("p").waitForPids(1));
    EXPECT_EQ(child("p").infoValue(pid, "LD_PRELOAD"), "/usr/lib/libqarnallocproxy.so");
}

TEST_F(VelkManagerTest, ProgramIsSearchedOnPath) {
    std::string binary = VELK_SV_TEST_CHILD_BINARY;
    // Splits the test binary path into its directory and bare file name. For example,
    // "/build/bin/child" gives "/build/bin" here and "child" below.
    std::string dir = binary.substr(0, binary.rfind('/'));
    std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
    // A directory that does not exist comes first, so the search must pass over it to find the
    // program.
    setenv("PATH", ("/nonexistent:" + dir + ":" + savedPath).c_str(), 1);
    setenv("VELK_SV_PATH_TO_BINARY", binary.substr(binary.rfind('/') + 1).c_str(), 1);
    startManager();
    pid_t pid = create(instance("onpath"));
    // PATH is restored right after create, so the PATH lookup must happen inside create.
    setenv("PATH", savedPath.c_str(), 1);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(child("onpath").waitForPids(1));
    EXPECT_EQ(child("onpath").pids()[0], pid);
}

// One instance through three applies: unchanged, changed limit, and the changed list again. create
// returns the running pid in each case, and the child's files show whether it was reloaded (HUP)
// or replaced (USR1, then a second pid line).
TEST_F(VelkManagerTest, SameListReloadsChangedLimitRestartsWithNewLimit) {
    startManager();
    bool isExist = true;
    pid_t first = create(instance("a"), &isExist);
    EXPECT_FALSE(isExist);
    ChildFiles files = child("a");
    ASSERT_TRUE(files.waitForPids(1));

    // Unchanged: SIGHUP to the same process, once it has fetched its configuration.
    _manager->noteConfigFetched("a");
    EXPECT_EQ(create(instance("a"), &isExist), first);
    EXPECT_TRUE(isExist);
    ASSERT_TRUE(waitUntil([&] { return files.events() == std::vector<std::string>{"HUP"}; }));

    // Changed limit: SIGUSR1, then a new process with the new limit.
    Json::Value limited = instance("a");
    // 3000000000 fits an unsigned 32-bit value but not an int, hence the u suffix.
    limited["soft_memory_limit"] = 3000000000u;
    EXPECT_EQ(create(limited, &isExist), first);
    EXPECT_TRUE(isExist);
    ASSERT_TRUE(files.waitForPids(2));
    pid_t second = files.pids()[1];
    EXPECT_EQ(files.events(), (std::vector<std::string>{"HUP", "USR1"}));
    EXPECT_EQ(files.infoValue(second, "RLIMIT_AS"), "3000000000 3000000000");
    EXPECT_TRUE(_log.waitFor(
        withPid("New maximum virtual memory limits: soft = 3000000000 hard = 3000000000,", second, "a")));
    EXPECT_EQ(_log.count("Restart velk process, (name_id=a)"), 1u);
    // The old process exits with status 0 because TestChild's SIGUSR1 handler calls _exit(0).
    EXPECT_EQ(_log.count(withPid("Child has been exited, status=0", first, "a")), 1u);
    // A restart reports no initial limits.
    EXPECT_EQ(_log.count(withPid("Initial maximum virtual memory limits: soft = infinite hard = infinite,",
                                 second, "a")),
              0u);

    // The same changed list again: only a reload of the new process.
    _manager->noteConfigFetched("a");
    // Another noteConfigFetched was needed first, because the fetch was noted for the first
    // process, not for this new one.
    EXPECT_EQ(create(limited, &isExist), second);
    ASSERT_TRUE(waitUntil([&] { return files.events().size() == 3; }));
    EXPECT_EQ(files.events()[2], "HUP");
    EXPECT_EQ(files.pids().size(), 2u);
}

// Cases for where the limits come from. With only the option, soft and hard both take 2000000000.
// Keys of the instance replace the option. A hard key alone sets both limits, ahead of the
// option's soft value.
TEST_F(VelkManagerTest, LimitsFromOptionsAndInstanceKeys) {
    SupervisorOptions options;
    options.softMemoryLimit = 2000000000u;
    startManager(options);
    struct Case {
        const char* name;
        // Unsigned 32-bit is enough: the largest value here is 3500000000, below 4294967295.
        std::optional<unsigned> soft;
        std::optional<unsigned> hard;
        const char* expected;
    } cases[] = {
        {"opt", std::nullopt, std::nullopt, "2000000000 2000000000"},
        {"own", 2500000000u, 3500000000u, "2500000000 3500000000"},
        {"hardonly", std::nullopt, 3000000000u, "3000000000 3000000000"},
    };
    for (const auto& c : cases) {
        Json::Value inst = instance(c.name);
        if (c.soft) {
            inst["soft_memory_limit"] = *c.soft;
        }
        if (c.hard) {
            inst["hard_memory_limit"] = *c.hard;
        }
        pid_t pid = create(inst);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(child(c.name).waitForPids(1));
        EXPECT_EQ(child(c.name).infoValue(pid, "RLIMIT_AS"), c.expected) << c.name;
    }
}

TEST_F(VelkManagerTest, MemoryValueOutOfRangeFailsTheLaunch) {
    startManager();
    Json::Value inst = instance("big");
    // -1 lies below the lowest allowed ceiling of 1048576 bytes (1 MiB).
    inst["max_rss_memory"] = -1;
    try {
        create(inst);
        // Reached only when create did not throw.
        ADD_FAILURE() << "launched";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "\"max_rss_memory\": must be a whole number of bytes from 1048576 to 18446744073709551615");
    }
    // A rejected instance is not kept under its name.
    EXPECT_FALSE(known("big"));
}

// Every exit code and signal of the restart policy, with force restart off and
// on, through the option and the per-instance key.
struct PolicyCase {
    // Written to the child's action file. TestChild reads the file once and deletes it, so a
    // restarted process has no action and waits for signals.
    std::string action;
    std::string warning;  // empty: none
    bool always;          // restarted even without force restart
    bool never;           // not restarted even with force restart
};

// For example, "exit 1" restarts only with force, "exit 17" always, "exit 0" never, and "signal 2"
// only with force.
const PolicyCase kPolicy[] = {
    {"exit 1", "Failured exit.", false, false},
    {"exit 17", "Detected CUDA fatal error.", true, false},
    {"exit 18", "Detected CUDA fatal error.", true, false},
    {"exit 19", "Detected NVENC fatal error.", true, false},
    {"exit 225", "Dbus connection failed.", false, false},
    {"exit 226", "Dbus request name failed.", true, false},
    {"exit 241", "Out of virtual memory.", false, false},
    {"exit 0", "", false, true},
    {"exit 5", "", false, true},
    {"exit 240", "", false, true},
    {"signal 11", "", true, false},
    {"signal 7", "", true, false},
    {"signal 2", "", false, false},
    {"signal 3", "", false, false},
    {"signal 6", "", false, false},
    {"signal 9", "", false, false},
    {"signal 15", "", false, false},
};

// Starts one child per kPolicy row (c0, c1, …), then checks each row in turn. The effective force
// flag is the instance key when given, else the option.
class RestartPolicyTest : public VelkManagerTest {
public:
    void run(bool optionForce, std::optional<bool> keyForce) {
        SupervisorOptions options;
        options.forceRestart = optionForce;
        startManager(options);
        const bool force = keyForce ? *keyForce : optionForce;
        std::vector<std::pair<std::string, pid_t>> started;
        int index = 0;
        for (const auto& c : kPolicy) {
            std::string name = "c" + std::to_string(index++);
            // The action file must exist before create, because TestChild reads it right after
            // start.
            child(name).setAction(c.action);
            Json::Value inst = instance(name);
            if (keyForce) {
                inst["force_restart"] = *keyForce;
            }
            started.emplace_back(name, create(inst));
        }
        index = 0;
        for (const auto& c : kPolicy) {
            const std::string& name = started[index].first;
            const pid_t pid = started[index++].second;
            ASSERT_GT(pid, 0);
            SCOPED_TRACE(c.action + " as " + name);
            std::istringstream words(c.action);
            std::string kind;
            int value = 0;
            words >> kind >> value;
            // For example, "exit 17" gives "Child has been exited, status=17", and "signal 11"
            // gives "Child has been crashed by signal 11, " plus strsignal(11) plus ".".
            std::string report = kind == "exit" ? "Child has been exited, status=" + std::to_string(value)
                                                : "Child has been crashed by signal " +
                                                      std::to_string(value) + ", " + strsignal(value) + ".";
            ASSERT_TRUE(_log.waitFor(withPid(report, pid, name)));
            // The wait status as wait() encodes it, with no core-dump bit: the exit code sits in
            // the high byte, the signal number in the low one. For example, exit 17 gives 0x1100,
            // logged "(17,0)", and signal 11 gives 0x000b, logged "(0,11)".
            int status = kind == "exit" ? value << 8 : value;
            char waiting[64];
            snprintf(waiting, sizeof(waiting), "Waiting success, status=0x%04x (%d,%d)", status, status >> 8,
                     status & 0xFF);
            EXPECT_EQ(_log.count(withPid(waiting, pid, name)), 1u);
            if (!c.warning.empty()) {
                EXPECT_EQ(_log.count(withPid(c.warning, pid, name)), 1u);
            }
            // A never row stays down even with force. An always row restarts even without it.
            // Every other row follows force.
            const bool restart = !c.never && (c.always || force);
            if (restart) {
                // The restarted process is the second pid line in the same instance's file.
                ASSERT_TRUE(child(name).waitForPids(2));
                EXPECT_TRUE(known(name));
                EXPECT_EQ(_log.count("Restart velk process, (name_id=" + name + ")"), 1u);
            } else {
                EXPECT_FALSE(known(name));  // the handling ran under the lock
                EXPECT_EQ(child(name).pids().size(), 1u);
                EXPECT_EQ(_log.count("Restart velk process, (name_id=" + name + ")"), 0u);
            }
        }
    }
};

TEST_F(RestartPolicyTest, WithoutForceRestart) {
    run(false, std::nullopt);
}
TEST_F(RestartPolicyTest, ForceRestartOption) {
    run(true, std::nullopt);
}
TEST_F(RestartPolicyTest, ForceRestartInstanceKey) {
    run(false, true);
}
// The instance key false wins over the option true.
TEST_F(RestartPolicyTest, InstanceKeyOverridesOption) {
    run(true, false);
}

// A stop and a continue are logged with their wait statuses, but the instance is neither forgotten
// nor restarted.
TEST_F(VelkManagerTest, StoppedAndContinuedChildIsOnlyReported) {
    startManager();
    child("s").setAction("stop");
    pid_t pid = create(instance("s"));
    ASSERT_TRUE(_log.waitFor(withPid("Child has been stopped by signal 19, Stopped (signal).", pid, "s")));
    // 0x137f is 19 (SIGSTOP) in the high byte and 0x7f in the low byte, the encoding of a stopped
    // child.
    EXPECT_EQ(_log.count(withPid("Waiting success, status=0x137f (19,127)", pid, "s")), 1u);
    EXPECT_TRUE(known("s"));
    kill(pid, SIGCONT);
    ASSERT_TRUE(_log.waitFor(withPid("Child has been continued", pid, "s")));
    EXPECT_EQ(_log.count(withPid("Waiting success, status=0xffff (255,255)", pid, "s")), 1u);
    EXPECT_TRUE(known("s"));
    EXPECT_TRUE(processAlive(pid));
}

TEST_F(VelkManagerTest, UnexecutableProgramExitsWithStatusOne) {
    startManager();
    std::string notExecutable = _dir.file("not-executable");
    // writeFile creates the script without an execute bit, so exec fails with "Permission denied".
    writeFile(notExecutable, "#!/bin/sh\n");
    struct Case {
        const char* name;
        std::string program;
        const char* error;
    } cases[] = {
        {"missing", "/nonexistent/velk", "No such file or directory"},
        {"noexec", notExecutable, "Permission denied"},
    };
    for (const auto& c : cases) {
        Json::Value inst = instance(c.name);
        inst["path_to_binary"] = c.program;
        // A pid is still returned: the fork succeeds and only the exec in the child fails.
        pid_t pid = create(inst);
        ASSERT_GT(pid, 0);
        // Counted without waiting, so the test expects this line once create has returned. In this
        // message (name_id=…) comes before (pid=…), the reverse of withPid.
        EXPECT_EQ(_log.count(std::string("Failed to execute velk process, ") + c.error +
                             " (name_id=" + c.name + ") (pid=" + std::to_string(pid) + ")"),
                  1u);
        // The failed exec ends as exit status 1, which without force restart makes the instance
        // forgotten.
        ASSERT_TRUE(_log.waitFor(withPid("Failured exit.", pid, c.name)));
        EXPECT_FALSE(known(c.name));
    }
}

// Each failed start is followed by another. After three restart lines the instance is still known.
TEST_F(VelkManagerTest, UnexecutableProgramWithForceRestartIsStartedAgainEachTime) {
    startManager();
    Json::Value inst = instance("loop");
    inst["path_to_binary"] = "/nonexistent/velk";
    inst["force_restart"] = true;
    ASSERT_GT(create(inst), 0);
    ASSERT_TRUE(_log.waitFor("Restart velk process, (name_id=loop)", 3));
    EXPECT_TRUE(known("loop"));
}

// Pure test of the back-off arithmetic with clock values chosen by the test. Five quick restarts
// get no delay. The sixth starts the back-off at 100 ms, doubling up to 30 s: 100, 200, …, 25600,
// and then 30000 instead of 51200. A process that ran at least 60 s resets the count.
TEST(RestartBackoffTest, QuickRestartsThenDoublingDelaysUntilALongRun) {
    typedef RestartBackoff::Clock Clock;
    const Clock::time_point t0 = Clock::now();
    auto at = [&](long ms) { return t0 + std::chrono::milliseconds(ms); };
    RestartBackoffRules rules;  // 5 within 10 s, 100 ms doubling to 30 s, reset after 60 s
    RestartBackoff backoff;
    backoff.started(at(0));
    // (exit time, delay expected, back-off begins); each restart starts at exit + delay.
    const struct {
        long exitMs;
        long delayMs;
        bool began;
    } steps[] = {
        {1, 0, false},
        {2, 0, false},
        {3, 0, false},
        {4, 0, false},
        {5, 0, false},
        {6, 100, true},
        {107, 200, false},
        {308, 400, false},
        {709, 800, false},
        {1510, 1600, false},
        {3111, 3200, false},
        {6312, 6400, false},
        {12713, 12800, false},
        {25514, 25600, false},
        {51115, 30000, false},
        {81116, 30000, false},
        // A process that ran 60 s: immediate again, and counted afresh.
        {171117, 0, false},
        {171118, 0, false},
        {171119, 0, false},
        {171120, 0, false},
        {171121, 0, false},
        {171122, 100, true},
        // Restarts spread wider than the window never start the back-off.
    };
    for (const auto& step : steps) {
        bool began = false;
        // began is true only on the step that starts a back-off, such as the exit at 6 ms.
        EXPECT_EQ(backoff.nextDelay(at(step.exitMs), rules, began).count(), step.delayMs) << step.exitMs;
        EXPECT_EQ(began, step.began) << step.exitMs;
        // Each restart starts at exit plus delay. For example, exit 107 with delay 200 starts at
        // 307, and the next exit at 308 comes 1 ms later. After the start at 111116, the exit at
        // 171117 comes 60001 ms later, which resets the count.
        backoff.started(at(step.exitMs + step.delayMs));
    }
    RestartBackoff spread;
    // Starts 2001 ms apart: any 10 s window holds at most five of them (0, 2001, 4002, 6003,
    // 8004), so every delay stays 0 across the 50 rounds.
    for (long t = 0; t < 100000; t += 2001) {
        spread.started(at(t));
        bool began = false;
        EXPECT_EQ(spread.nextDelay(at(t + 2000), rules, began).count(), 0) << t;
    }
}

// A crash loop: five immediate restarts, then one warning and a wait that the
// instance's restart or removal ends at once; the wait holds no lock.
TEST_F(VelkManagerTest, CrashLoopWaitsAfterQuickRestarts) {
    startManager();
    RestartBackoffRules rules;
    rules.firstDelay = std::chrono::minutes(1);
    rules.maxDelay = std::chrono::minutes(4);
    _manager->setRestartBackoffRules(rules);
    Json::Value inst = instance("loop");
    inst["path_to_binary"] = "/nonexistent/velk";
    inst["force_restart"] = true;
    ASSERT_GT(create(inst), 0);
    // With firstDelay set to one minute, the first delay is logged as 60000 ms.
    const std::string warning = "Restart of velk delayed by 60000 ms after 5 quick restarts (name_id=loop)";
    ASSERT_TRUE(_log.waitFor(warning));
    auto waiting = [&] {
        QarnLock lock(_manager->mutex());  // free while the instance waits
        return _manager->restartDelayedUntil("loop");
    };
    std::optional<RestartBackoff::Clock::time_point> until = waiting();
    ASSERT_TRUE(until.has_value());
    // 50 s rather than 60 s leaves room for the time between the warning and this check.
    EXPECT_GT(*until, RestartBackoff::Clock::now() + std::chrono::seconds(50));
    EXPECT_EQ(_log.count("Restart velk process, (name_id=loop)"), 5u);

    // Other instances are not held up meanwhile.
    ASSERT_GT(create(instance("other")), 0);
    ASSERT_TRUE(child("other").waitForPids(1));

    // A restart through the API starts it now (on the monitor thread); its next failure waits twice as
    // long, without a second warning.
    {
        QarnLock lock(_manager->mutex());
        _manager->processEntry("loop").restartRequested = true;
        // Returns 0 because the waiting instance has no process to signal.
        EXPECT_EQ(_manager->sendVelkExit("loop", false, SIGUSR1), 0);
    }
    // waiting() is non-empty again once the new process has failed and the instance is back in
    // back-off.
    ASSERT_TRUE(
        waitUntil([&] { return _log.count("Restart velk process, (name_id=loop)") == 6u && waiting(); }));
    // The second delay is 120 s; 110 s again leaves a margin for elapsed time.
    EXPECT_GT(*waiting(), RestartBackoff::Clock::now() + std::chrono::seconds(110));
    EXPECT_EQ(_log.count(warning), 1u);

    // Removing it ends the wait: nothing is signalled and it is not started again.
    {
        QarnLock lock(_manager->mutex());
        EXPECT_EQ(_manager->sendVelkExit("loop", true, SIGUSR1), 0);
        // Removal clears the wait, so the optional comes back empty.
        EXPECT_FALSE(_manager->restartDelayedUntil("loop"));
    }
    EXPECT_FALSE(known("loop"));
    EXPECT_TRUE(processAlive(child("other").pids()[0]));
}

// With a 10 ms first delay, restarts six to eight come after delays of 10, 20 and 40 ms. The
// manager makes them by itself, since the test makes no further call. The warning is logged once
// only.
TEST_F(VelkManagerTest, DelayedRestartsHappenOnTheirOwn) {
    startManager();
    RestartBackoffRules rules;
    rules.firstDelay = std::chrono::milliseconds(10);
    _manager->setRestartBackoffRules(rules);
    Json::Value inst = instance("loop");
    inst["path_to_binary"] = "/nonexistent/velk";
    inst["force_restart"] = true;
    ASSERT_GT(create(inst), 0);
    ASSERT_TRUE(_log.waitFor("Restart velk process, (name_id=loop)", 8));
    EXPECT_EQ(_log.count("Restart of velk delayed by 10 ms after 5 quick restarts (name_id=loop)"), 1u);
}

// Shutdown ends even with a stopped instance (continued so that it can act on
// its exit request) and one that ignores the request (killed after the grace).
TEST_F(VelkManagerTest, ShutdownContinuesStoppedAndKillsIgnoringInstances) {
    startManager();
    _manager->setExitGrace(std::chrono::milliseconds(2000));  // ample for the stopped one to exit
    child("stopped").setAction("stop");
    child("deaf").setAction("ignore");
    pid_t stopped = create(instance("stopped"));
    pid_t deaf = create(instance("deaf"));
    ASSERT_TRUE(
        _log.waitFor(withPid("Child has been stopped by signal 19, Stopped (signal).", stopped, "stopped")));
    ASSERT_TRUE(waitUntil([&] { return child("deaf").events() == std::vector<std::string>{"IGNORING"}; }));
    // This call is the shutdown under test; TearDown's stopManager calls monitorComplete again.
    EXPECT_TRUE(_manager->monitorComplete());
    // The continued child ran its SIGUSR1 handler, which recorded the signal and exited with 0.
    EXPECT_EQ(child("stopped").events(), std::vector<std::string>{"USR1"});
    EXPECT_EQ(_log.count(withPid("Child has been exited, status=0", stopped, "stopped")), 1u);
    // The deaf child ignores SIGUSR1, so it is still alive when the 2000 ms grace ends.
    EXPECT_EQ(_log.count(withPid("Velk has not exited 2000 ms after the exit request, sending SIGKILL", deaf,
                                 "deaf")),
              1u);
    EXPECT_EQ(_log.count(withPid("Child has been crashed by signal 9, Killed.", deaf, "deaf")), 1u);
    EXPECT_FALSE(processAlive(stopped));
    EXPECT_FALSE(processAlive(deaf));
}

TEST_F(VelkManagerTest, SendVelkExitForgetsAndReportsByName) {
    startManager();
    pid_t pid = create(instance("gone"));
    ASSERT_TRUE(child("gone").waitForPids(1));
    {
        QarnLock lock(_manager->mutex());
        // An unknown name gives 0. A known one gives the pid it signalled, and its entry is gone
        // at once.
        EXPECT_EQ(_manager->sendVelkExit("unknown", true, SIGUSR1), 0);
        EXPECT_EQ(_manager->sendVelkExit("gone", true, SIGUSR1), pid);
        EXPECT_THROW(_manager->processEntry("gone"), std::out_of_range);
    }
    ASSERT_TRUE(_log.waitFor(withPid("Child has been exited, status=0", pid, "gone")));
    EXPECT_EQ(child("gone").events(), std::vector<std::string>{"USR1"});
    // A single pid line: a removed instance is not restarted.
    EXPECT_EQ(child("gone").pids().size(), 1u);
    VelkStats stats;
    EXPECT_FALSE(_cpuStats->velkStats("gone", stats));
}

// The ceiling equal to the resident size must be left alone, while one byte lower must kill. The
// canary proves a scan has run, because its 1 MiB ceiling is below any process's resident size.
TEST_F(VelkManagerTest, WatchdogKillsAboveCeilingOnly) {
    startManager();
    _killer = std::thread([this] { _manager->velkKiller(_stop); });
    pid_t idle = create(instance("idle"));
    ASSERT_TRUE(child("idle").waitForPids(1));
    ProcStatus status;
    // Polls until /proc reports a non-zero VmRSS for the idle child.
    ASSERT_TRUE(waitUntil([&] {
        ProcInfo::getProcStatus(idle, status);
        return status.vmRss > 0;
    }));
    // The ceiling equals the resident size: left alone. A canary with a
    // one-byte ceiling shows that a scan judged both.
    uint64_t rss = status.vmRss;
    pid_t canary;
    {
        QarnLock lock(_manager->mutex());
        // Set under the same lock as the canary's creation, so any scan that sees the canary also
        // sees this ceiling.
        _manager->processEntry("idle").maxRssMemory = rss;
        bool isExist = false;
        Json::Value inst = instance("canary");
        inst["max_rss_memory"] = 1048576;  // the smallest ceiling, below any process's resident size
        canary = _manager->createProcess(isExist, inst);
    }
    ASSERT_TRUE(_log.waitFor(withPid("Child has been crashed by signal 9, Killed.", canary, "canary")));
    ProcStatus after;
    ProcInfo::getProcStatus(idle, after);
    // If the idle child's size changed, the equal case was not what the scan judged, so the result
    // proves nothing.
    if (after.vmRss != rss) {
        GTEST_SKIP() << "the idle child's resident size moved during the scan";
    }
    EXPECT_TRUE(processAlive(idle));
    EXPECT_FALSE(known("canary"));  // SIGKILL without force restart: forgotten

    {
        QarnLock lock(_manager->mutex());
        // One byte below the resident size, so the next scan must kill it.
        _manager->processEntry("idle").maxRssMemory = rss - 1;
    }
    ASSERT_TRUE(_log.waitFor(withPid("Child has been crashed by signal 9, Killed.", idle, "idle")));
    EXPECT_EQ(_log.count("Velk killer: (pid=" + std::to_string(idle) +
                         ") (name_id=idle) reached max vmRSS (limit = " + std::to_string(rss - 1) +
                         " bytes, current = " + std::to_string(rss) + " bytes)"),
              1u);
    // Its status says why it ended, not only "SIGKILL".
    QarnLock lock(_manager->mutex());
    // at(0) is the single snapshot asked for by name.
    const InstanceSnapshot killed = _manager->instanceSnapshots({"idle"}).at(0);
    ASSERT_TRUE(killed.lastEnd.has_value());
    EXPECT_EQ(killed.lastEnd->text, "Velk killer: reached max vmRSS (limit = " + std::to_string(rss - 1) +
                                        " bytes, current = " + std::to_string(rss) + " bytes)");
    EXPECT_EQ(killed.lastEnd->toJson()["signal"], "SIGKILL");
}

TEST_F(VelkManagerTest, WatchdogCeilingFromOptionsKillsGrowingChild) {
    SupervisorOptions options;
    // 64 << 20 is 67108864 bytes (64 MiB). The child below touches 200000000 bytes, page by page,
    // which takes its resident size past this.
    options.maxRssMemory = 64u << 20;
    options.forceRestart = true;
    startManager(options);
    _killer = std::thread([this] { _manager->velkKiller(_stop); });
    child("grow").setAction("rss 200000000");
    pid_t pid = create(instance("grow"));
    ASSERT_TRUE(_log.waitFor(withPid("Child has been crashed by signal 9, Killed.", pid, "grow")));
    // Force restart applies to the watchdog's kill.
    ASSERT_TRUE(child("grow").waitForPids(2));
    EXPECT_TRUE(known("grow"));
}

}  // namespace

namespace {

// A restart decided under the manager lock while both task-pool threads wait
// for that lock (apply tasks): the restart must still complete.
TEST_F(VelkManagerTest, RestartCompletesWhileTaskPoolThreadsWaitForTheLock) {
    // Two pool threads run apply tasks without pause, each taking the manager lock, while a crash
    // must still lead to a restart.
    startManager();
    pid_t steady = create(instance("steady"));
    ASSERT_GT(steady, 0);
    boost::asio::io_context pool;
    // Keeps run() from returning while the queue is briefly empty between tasks. Resetting it
    // after done lets both threads finish.
    auto guard = boost::asio::make_work_guard(pool);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] { pool.run(); });
    }
    // Apply-like tasks: take the manager lock and reload an instance, over and over.
    std::function<void()> apply = [&] {
        // Checked first, so that after done is set the tasks stop posting and the queue drains.
        if (done) {
            return;
        }
        {
            QarnLock lock(_manager->mutex());
            bool isExist = false;
            _manager->createProcess(isExist, instance("steady"));
        }
        boost::asio::post(pool, apply);
    };
    boost::asio::post(pool, apply);
    boost::asio::post(pool, apply);

    // Exit 19 is restarted even without force restart (see kPolicy).
    child("crash").setAction("exit 19");
    create(instance("crash"));
    EXPECT_TRUE(child("crash").waitForPids(2));
    EXPECT_TRUE(_log.waitFor("Restart velk process, (name_id=crash)"));
    done = true;
    guard.reset();
    for (auto& t : threads) {
        t.join();
    }
}

}  // namespace

namespace {

// Gone, or a zombie that no one here will reap.
bool processGone(pid_t pid) {
    // Failing kill(pid, 0) counts as gone.
    if (kill(pid, 0) != 0) {
        return true;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows ") " after the command name. rfind is used because the name itself
    // may contain ')'. For example, "1234 (child) Z …" gives 'Z'. A file with no ')' also counts
    // as gone.
    const size_t close = text.rfind(')');
    return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

// The state of the first snapshot returned for name, or "" when none comes back.
const char* stateOf(VelkManager& manager, const std::string& name) {
    QarnLock lock(manager.mutex());
    for (const InstanceSnapshot& snapshot : manager.instanceSnapshots({name})) {
        return snapshot.state;
    }
    return "";
}

// A restart over the API of an instance waiting in back-off starts it (on the
// monitor thread), and that process's end is seen like any other (no other
// child keeps the monitor awake here).
TEST_F(VelkManagerTest, ApiRestartInBackoffIsWatchedAgain) {
    startManager();
    RestartBackoffRules rules;
    rules.firstDelay = std::chrono::minutes(1);
    rules.maxDelay = std::chrono::minutes(4);
    _manager->setRestartBackoffRules(rules);
    Json::Value inst = instance("loop");
    inst["path_to_binary"] = "/nonexistent/velk";
    inst["force_restart"] = true;
    ASSERT_GT(create(inst), 0);
    ASSERT_TRUE(_log.waitFor("Restart of velk delayed by 60000 ms after 5 quick restarts (name_id=loop)"));
    {
        QarnLock lock(_manager->mutex());
        std::vector<InstanceSnapshot> snapshots = _manager->instanceSnapshots({"loop"});
        EXPECT_STREQ(snapshots[0].state, "backoff");
        // While in back-off the instance has no process, and its pid reads 0.
        EXPECT_FALSE(snapshots[0].hasProcess);
        EXPECT_EQ(snapshots[0].pid, 0);
    }
    {
        QarnLock lock(_manager->mutex());
        _manager->processEntry("loop").restartRequested = true;
        EXPECT_EQ(_manager->sendVelkExit("loop", false, SIGUSR1), 0);  // the monitor starts it
    }
    // This delay line has no "after 5 quick restarts" part; the warning with it comes only once.
    EXPECT_TRUE(_log.waitFor("Restart of velk delayed by 120000 ms (name_id=loop)"));
    EXPECT_STREQ(stateOf(*_manager, "loop"), "backoff");
}

// Exit requests at run time have a deadline: a stopped instance is continued
// so that it acts on its request, one that ignores it is killed with its group.
TEST_F(VelkManagerTest, ApiRestartOfStoppedAndDeafInstancesEndsByTheDeadline) {
    // A 500 ms grace keeps the deaf child's kill quick.
    startManager();
    _manager->setExitGrace(std::chrono::milliseconds(500));
    child("stopped").setAction("stop");
    child("deaf").setAction("ignore");
    const pid_t stopped = create(instance("stopped"));
    const pid_t deaf = create(instance("deaf"));
    ASSERT_TRUE(
        _log.waitFor(withPid("Child has been stopped by signal 19, Stopped (signal).", stopped, "stopped")));
    ASSERT_TRUE(waitUntil([&] { return child("deaf").events() == std::vector<std::string>{"IGNORING"}; }));
    // Each name gets its own lock scope. sendVelkExit returns the signalled pid, and the state
    // reads "stopping" right after.
    for (const char* name : {"stopped", "deaf"}) {
        QarnLock lock(_manager->mutex());
        _manager->processEntry(name).restartRequested = true;
        EXPECT_GT(_manager->sendVelkExit(name, false, SIGUSR1), 0);
        EXPECT_STREQ(_manager->instanceSnapshots({name})[0].state, "stopping");
    }
    // Both get a new process: the stopped one after it is continued and exits, the deaf one after
    // SIGKILL.
    ASSERT_TRUE(child("stopped").waitForPids(2));
    ASSERT_TRUE(child("deaf").waitForPids(2));
    EXPECT_EQ(_log.count(withPid("Child has been exited, status=0", stopped, "stopped")), 1u);
    EXPECT_EQ(_log.count(withPid("Velk has not exited 500 ms after the exit request, sending SIGKILL", deaf,
                                 "deaf")),
              1u);
    EXPECT_EQ(_log.count(withPid("Child has been crashed by signal 9, Killed.", deaf, "deaf")), 1u);
    EXPECT_EQ(_log.count("sending SIGKILL (pid=" + std::to_string(stopped)), 0u);
}

// A stop notice while a restart is pending only reports the stop: the old
// process is still the instance's, and exactly one new process follows its
// end. The test ends it once the stop has been seen (the default 10 s exit
// deadline is far off), so the stop and the end never meet in one round.
TEST_F(VelkManagerTest, StopNoticeWithRestartPendingStartsNothing) {
    startManager();
    // The child ignores SIGUSR1, so the exit request of the restart below never ends it by itself.
    child("a").setAction("ignore");
    const pid_t first = create(instance("a"));
    ASSERT_TRUE(waitUntil([&] { return child("a").events() == std::vector<std::string>{"IGNORING"}; }));
    Json::Value changed = instance("a");
    changed["soft_memory_limit"] = 3000000000u;
    // A changed limit asks for a restart, but the old pid stays the instance's until that process
    // ends.
    EXPECT_EQ(create(changed), first);
    kill(first, SIGSTOP);
    ASSERT_TRUE(_log.waitFor(withPid("Child has been stopped by signal 19, Stopped (signal).", first, "a")));
    // The stop notice alone starts no second process.
    EXPECT_EQ(child("a").pids().size(), 1u);
    EXPECT_STREQ(stateOf(*_manager, "a"), "stopping");
    kill(first, SIGKILL);
    ASSERT_TRUE(_log.waitFor(withPid("Child has been crashed by signal 9, Killed.", first, "a")));
    // Exactly one new process follows the kill, and it carries the changed limit.
    ASSERT_TRUE(child("a").waitForPids(2));
    EXPECT_TRUE(processGone(first));
    EXPECT_EQ(_log.count("Restart velk process, (name_id=a)"), 1u);
    EXPECT_EQ(child("a").infoValue(child("a").pids()[1], "RLIMIT_AS"), "3000000000 3000000000");
}

// Once shutdown has begun, an apply that reaches the manager starts nothing.
TEST_F(VelkManagerTest, NothingStartsAfterShutdown) {
    startManager();
    const pid_t a = create(instance("a"));
    ASSERT_TRUE(child("a").waitForPids(1));
    // Shuts the manager down; the earlier child "a" ends with it.
    EXPECT_TRUE(_manager->monitorComplete());
    EXPECT_TRUE(processGone(a));
    bool isExist = true;
    // After shutdown both a new name and a known one give 0.
    EXPECT_EQ(create(instance("b"), &isExist), 0);
    EXPECT_FALSE(isExist);
    EXPECT_EQ(create(instance("a")), 0);
    // Checked for "b" only.
    EXPECT_TRUE(_log.waitFor("Supervisor is shutting down, velk is not started (name_id=b)"));
    EXPECT_FALSE(known("b"));
    EXPECT_TRUE(child("b").pids().empty());
    EXPECT_EQ(child("a").pids().size(), 1u);
}

// A reload of an instance that has not fetched its configuration yet is held
// (the default action of SIGHUP would kill it) and sent once it has.
TEST_F(VelkManagerTest, ReloadIsHeldUntilTheFirstConfigurationFetch) {
    startManager();
    const pid_t pid = create(instance("a"));
    ASSERT_TRUE(child("a").waitForPids(1));
    // Two reloads before any fetch: no SIGHUP is sent yet, since TestChild's handler would record
    // it.
    EXPECT_EQ(create(instance("a")), pid);
    EXPECT_EQ(create(instance("a")), pid);
    // The held reload is sent now.
    _manager->noteConfigFetched("a");
    ASSERT_TRUE(waitUntil([&] { return child("a").events() == std::vector<std::string>{"HUP"}; }));
    // Fetched: the next reload goes at once.
    EXPECT_EQ(create(instance("a")), pid);
    ASSERT_TRUE(waitUntil([&] { return child("a").events().size() == 2; }));
    EXPECT_TRUE(processAlive(pid));
    EXPECT_EQ(child("a").pids().size(), 1u);
}

// A changed program path, restart setting or any launch setting restarts the
// instance; a corrected path mends a crash loop.
TEST_F(VelkManagerTest, ChangedProgramOrRestartSettingIsApplied) {
    // Starts in a crash loop with a missing program. A corrected program path starts a process at
    // once, even during the one-minute back-off.
    startManager();
    RestartBackoffRules rules;
    rules.firstDelay = std::chrono::minutes(1);
    rules.maxDelay = std::chrono::minutes(4);
    _manager->setRestartBackoffRules(rules);
    Json::Value broken = instance("loop");
    broken["path_to_binary"] = "/nonexistent/velk";
    broken["force_restart"] = true;
    ASSERT_GT(create(broken), 0);
    ASSERT_TRUE(_log.waitFor("Restart of velk delayed by 60000 ms after 5 quick restarts (name_id=loop)"));
    Json::Value mended = broken;
    mended["path_to_binary"] = VELK_SV_TEST_CHILD_BINARY;
    const pid_t pid = create(mended);
    ASSERT_GT(pid, 0);
    // The failed starts never ran TestChild, so the mended start's pid is the first line in the
    // file.
    ASSERT_TRUE(child("loop").waitForPids(1));
    EXPECT_EQ(child("loop").pids()[0], pid);

    // force_restart alone: a new process (the old one asked to exit).
    Json::Value noForce = mended;
    noForce["force_restart"] = false;
    // Only force_restart differs from the previous apply. create still returns the running pid,
    // while the old process is asked to exit (USR1) and a second one follows.
    EXPECT_EQ(create(noForce), pid);
    ASSERT_TRUE(child("loop").waitForPids(2));
    EXPECT_EQ(child("loop").events(), std::vector<std::string>{"USR1"});
    QarnLock lock(_manager->mutex());
    // The key is stored as given, as an optional holding false.
    EXPECT_EQ(_manager->processEntry("loop").forceRestart, std::optional<bool>(false));
}

// When an instance's process ends, what it left in its process group goes too.
TEST_F(VelkManagerTest, HelperInTheProcessGroupEndsWithTheInstance) {
    startManager();
    child("h").setAction("helper");
    const pid_t pid = create(instance("h"));
    // TestChild writes the helper's pid only after the fork, so the test waits for the file to be
    // non-empty.
    ASSERT_TRUE(waitUntil([&] { return !readFile(_dir.file("h.helper")).empty(); }));
    const pid_t helper = std::stoi(readFile(_dir.file("h.helper")));
    // The helper stays in the child's process group, whose id is the child's pid.
    EXPECT_EQ(getpgid(helper), pid);
    {
        QarnLock lock(_manager->mutex());
        EXPECT_EQ(_manager->sendVelkExit("h", true, SIGUSR1), pid);
    }
    ASSERT_TRUE(_log.waitFor(withPid("Child has been exited, status=0", pid, "h")));
    // The helper ignores SIGUSR1 and SIGHUP, so something other than those two signals ends it.
    EXPECT_TRUE(waitUntil([&] { return processGone(helper); }));
}

}  // namespace
