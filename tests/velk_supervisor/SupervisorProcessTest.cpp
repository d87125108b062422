// The velk_supervisor program end to end: a private bus, real children, a
// temporary state root; start-up, SIGTERM shutdown and start-up failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "PrivateBus.h"
#include "SupervisorProcess.h"
#include "SupervisorTestKit.h"

using namespace svtest;

namespace {

// Every test gets a fresh temporary root, which is the supervisor's state prefix, the directory
// where test children record what happens to them, and the place where SupervisorProcess puts the
// supervisor's stdout and stderr files.
class SupervisorProcessTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> environment() const {
        return {{"VELK_SV_ROOT_PREFIX", _root.path()},
                {"VELK_SV_TEST_CHILD_DIR", _root.path()},
                {"VELK_SV_PATH_TO_BINARY", VELK_SV_TEST_CHILD_BINARY},
                {"VELK_SV_PRELOAD_LIBRARY", "libc.so.6"}};
    }
    // Passed as "-l" joined to the path with no space between them.
    std::string logPath() const { return _root.file("supervisor.log"); }

    TempDir _root;
};

TEST_F(SupervisorProcessTest, StartsEveryInstanceAndStopsThemOnSigterm) {
    PrivateBus bus;
    const std::string config = _root.file("config.json");
    // Three instances with empty velk_config, so every argument and event the children record
    // comes from the supervisor alone.
    writeFile(
        config,
        "[{\"velk_name_id\": \"a\", \"velk_config\": {}}, {\"velk_name_id\": \"b\", \"velk_config\": {}},"
        " {\"velk_name_id\": \"c\", \"velk_config\": {}}]");
    SupervisorProcess supervisor(
        {"--dbus-address=" + bus.address(), "--no-nvml", "-c", config, "-l" + logPath()}, environment(),
        _root.path());
    const std::vector<std::string> names = {"a", "b", "c"};
    std::map<std::string, pid_t> pids;
    for (const auto& name : names) {
        ChildFiles files(_root.path(), name);
        // waitForPids(1) waits until the child has recorded one process; on failure the
        // supervisor's stderr and log are printed to show why none started.
        ASSERT_TRUE(files.waitForPids(1)) << name << "\n" << supervisor.err() << readFile(logPath());
        pids[name] = files.pids()[0];
        // Only the standard descriptors reach an instance.
        EXPECT_EQ(files.infoValue(pids[name], "FDS"), "") << name;
        // Exactly one spawn line must name this pid; zero means the spawn went unlogged and two
        // means it was logged twice.
        ASSERT_TRUE(waitUntil([&] {
            return LogCapture::countIn(logPath(), "Process (name_id=" + name + ") has been spawned (pid=" +
                                                      std::to_string(pids[name]) + ")") == 1;
        }));
    }
    // With -l every log line goes to the file, so stdout holds only the notice that names it.
    EXPECT_EQ(supervisor.out(), "Log output will send to \"" + logPath() + "\"\n");
    // The state directories live under the root prefix.
    struct stat st;
    EXPECT_EQ(stat((_root.path() + "/var/lib/qarn").c_str(), &st), 0);
    EXPECT_EQ(stat((_root.path() + "/tmp/qarn/web").c_str(), &st), 0);

    // SIGTERM is sent only after all three instances are running, so the shutdown path has to stop
    // each one of them.
    kill(supervisor.pid(), SIGTERM);
    EXPECT_EQ(supervisor.waitExit(), 0) << readFile(logPath());
    for (const auto& name : names) {
        const std::string pid = std::to_string(pids[name]);
        // A single "USR1" event means each instance received exactly one exit request and no other
        // signal.
        EXPECT_EQ(ChildFiles(_root.path(), name).events(), std::vector<std::string>{"USR1"}) << name;
        EXPECT_EQ(
            LogCapture::countIn(logPath(), "Velk \"" + name + "\" was requested for exit (pid=" + pid + ")"),
            1u);
        EXPECT_EQ(LogCapture::countIn(
                      logPath(), "Child has been exited, status=0 (pid=" + pid + ") (name_id=" + name + ")"),
                  1u);
        // The supervisor exited with 0 after its children, so none of them may still be alive.
        EXPECT_FALSE(processAlive(pids[name]));
    }
}

// The router's example through the whole program: two soft GPUs, balancing
// scores 100, 100 and 50.
TEST_F(SupervisorProcessTest, BalancesInstancesOverSoftGpus) {
    PrivateBus bus;
    const std::string config = _root.file("config.json");
    // Each instance has one nvidia output that is 10 high at framerate 1; only its width varies.
    auto instance = [](const char* name, int width) {
        return std::string("{\"velk_name_id\": \"") + name +
               "\", \"velk_config\": {\"stream_processors\": [{\"outputs\": [{\"output_codec\": "
               "{\"engine\": \"nvidia\", \"framerate\": 1, \"resolution\": {\"width\": " +
               std::to_string(width) + ", \"height\": 10}}}]}]}}";
    };
    // g3 is half as wide as g1 and g2, and its logged score of 50 is half of their 100.
    writeFile(config, "[" + instance("g1", 10) + ", " + instance("g2", 10) + ", " + instance("g3", 5) + "]");
    auto env = environment();
    env["LD_LIBRARY_PATH"] = VELK_SV_SOFTNV_DIR;
    // LD_LIBRARY_PATH selects the soft NVML library, and this variable asks it for two devices.
    env["QARN_SOFT_NVML_DEVICES"] = "2";
    SupervisorProcess supervisor(
        {"--dbus-address=" + bus.address(), "--nvidia-balancing", "-c", config, "-l" + logPath()}, env,
        _root.path());
    const std::pair<const char*, const char*> expected[] = {
        {"g1", "00000000:01:00.0"}, {"g2", "00000000:02:00.0"}, {"g3", "00000000:02:00.0"}};
    for (const auto& e : expected) {
        ChildFiles files(_root.path(), e.first);
        ASSERT_TRUE(files.waitForPids(1)) << e.first << "\n" << readFile(logPath());
        // The assigned PCI bus id is the last argument of the instance: g1 and g2 each get their
        // own device and g3 shares the second one.
        EXPECT_EQ(files.arguments(files.pids()[0]).back(), std::string("--nvidia-pci-bus-id=") + e.second);
    }
    EXPECT_EQ(LogCapture::countIn(logPath(), "Assign nvidia (g3 => 00000000:02:00.0), balancing score: 50"),
              1u);
    kill(supervisor.pid(), SIGTERM);
    EXPECT_EQ(supervisor.waitExit(), 0);
}

// The stand-in under the allocation proxy with an address-space limit: the
// proxy ends it with 241, which is not restarted without force restart.
TEST_F(SupervisorProcessTest, ExhaustedVirtualMemoryIsReportedAndNotRestarted) {
    // Without both artefacts the test cannot run, so it is skipped rather than failed.
    if (access(VELK_SV_STANDIN_BINARY, X_OK) != 0 || access(VELK_SV_PRELOAD_LIBRARY_PATH, R_OK) != 0) {
        GTEST_SKIP() << "the stand-in or the allocation proxy is not built";
    }
    PrivateBus bus;
    const std::string config = _root.file("config.json");
    writeFile(config,
              "[{\"velk_name_id\": \"oom\", \"soft_memory_limit\": 1000000000,"
              " \"velk_config\": {\"standin\": {\"alloc_past_limit\": true}}}]");
    auto env = environment();
    env["VELK_SV_PATH_TO_BINARY"] = VELK_SV_STANDIN_BINARY;
    env["VELK_SV_PRELOAD_LIBRARY"] = VELK_SV_PRELOAD_LIBRARY_PATH;
    SupervisorProcess supervisor(
        {"--dbus-address=" + bus.address(), "--no-nvml", "-c", config, "-l" + logPath()}, env, _root.path());
    // The pid is not known in advance, so the message is matched by prefix; rfind(x, 0) == 0 is a
    // starts-with test.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& m : LogCapture::messagesOf(logPath())) {
            if (m.rfind("Out of virtual memory. (pid=", 0) == 0 &&
                m.find(") (name_id=oom)") != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << readFile(logPath());
    kill(supervisor.pid(), SIGTERM);
    EXPECT_EQ(supervisor.waitExit(), 0);
    // This is checked only after the supervisor has exited, so the log is complete and a late
    // restart cannot be missed.
    EXPECT_EQ(LogCapture::countIn(logPath(), "Restart velk process, (name_id=oom)"), 0u);
    // The limit line must report both soft and hard as 1000000000; its pid is not checked because
    // only the prefix is compared.
    bool limitReported = false;
    for (const auto& m : LogCapture::messagesOf(logPath())) {
        limitReported =
            limitReported ||
            m.rfind("New maximum virtual memory limits: soft = 1000000000 hard = 1000000000, (pid=", 0) == 0;
    }
    EXPECT_TRUE(limitReported);
}

// The command name in /proc/<pid>/stat sits in parentheses and may itself contain spaces or ')',
// so parsing starts two characters after the last ')'. For "123 (velk) S 45 ..." the remaining
// fields are "S 45 ...", giving a state of "S" and a parent of 45.
pid_t parentOf(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

TEST_F(SupervisorProcessTest, DaemonLogsToItsFileHoldsItsPidFileAndStopsOnSigterm) {
    PrivateBus bus;
    const std::string config = _root.file("config.json");
    const std::string pidFile = _root.file("supervisor.pid");
    writeFile(config, "[{\"velk_name_id\": \"d\"}]");
    // Both launches share these arguments so that the second one meets the same PID file.
    const std::vector<std::string> args = {
        "-d",   "--dbus-address=" + bus.address(), "--no-nvml", "-c", config, "-l" + logPath(), "--pid-file",
        pidFile};
    SupervisorProcess launcher(args, environment(), _root.path());
    EXPECT_EQ(launcher.waitExit(), 0);  // the launching process ends once the daemon holds the PID file
    // From then on the file names the daemon, never the launcher that has gone.
    const std::string named = readFile(pidFile);
    EXPECT_EQ(launcher.out(), "Launch daemon...\n");
    ChildFiles files(_root.path(), "d");
    ASSERT_TRUE(files.waitForPids(1)) << readFile(logPath());
    const pid_t instance = files.pids()[0];
    // The daemon is forked from the launcher, so its pid is only reachable as the parent of the
    // instance.
    const pid_t daemon = parentOf(instance);
    // A result of 1 would mean the instance had been reparented to init, and 0 would mean the stat
    // line could not be parsed.
    ASSERT_GT(daemon, 1);
    EXPECT_NE(daemon, launcher.pid());
    // The file names the daemon, which holds its lock: a second start is refused.
    EXPECT_EQ(named, std::to_string(daemon) + "\n");
    EXPECT_EQ(readFile(pidFile), std::to_string(daemon) + "\n");
    {
        // A separate directory keeps the second run's stdout and stderr from overwriting the
        // launcher's files.
        TempDir second;
        SupervisorProcess again(args, environment(), second.path());
        EXPECT_EQ(again.waitExit(), 1);
        EXPECT_EQ(again.err(),
                  "PID file \"" + pidFile + "\" is locked; probably because it is already running\n");
    }
    // The refused start must leave the PID file untouched.
    EXPECT_EQ(readFile(pidFile), std::to_string(daemon) + "\n");
    // The daemon is not a child of the test, so waitpid cannot be used on it and the test polls
    // until it is gone.
    kill(daemon, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return !processAlive(daemon); }));
    EXPECT_EQ(files.events(), std::vector<std::string>{"USR1"});
    EXPECT_EQ(LogCapture::countIn(logPath(), "Child has been exited, status=0 (pid=" +
                                                 std::to_string(instance) + ") (name_id=d)"),
              1u);
}

TEST_F(SupervisorProcessTest, StopsCleanlyWithoutConfiguration) {
    PrivateBus bus;
    SupervisorProcess supervisor({"--dbus-address=" + bus.address(), "--no-nvml", "-l" + logPath()},
                                 environment(), _root.path());
    // Without -c the supervisor reads this default path under the root prefix, and here it is
    // absent.
    const std::string missing = _root.path() + "/var/lib/qarn/velk_supervisor_config.json";
    ASSERT_TRUE(waitUntil([&] {
        return LogCapture::countIn(logPath(),
                                   "Could not open \"" + missing + "\" : No such file or directory") == 1;
    }));
    // SIGINT is accepted as a clean stop, just like SIGTERM.
    kill(supervisor.pid(), SIGINT);
    EXPECT_EQ(supervisor.waitExit(), 0);
}

TEST_F(SupervisorProcessTest, UnreachableBusEndsWithStatusOne) {
    // No PrivateBus is started, so nothing listens on this socket path and the connection fails at
    // start-up.
    SupervisorProcess supervisor({"--dbus-address=unix:path=" + _root.file("nobus"), "--no-nvml"},
                                 environment(), _root.path());
    EXPECT_EQ(supervisor.waitExit(), 1);
    EXPECT_NE(supervisor.err().find("Cannot connect to D-Bus \"unix:path=" + _root.file("nobus") + "\": "),
              std::string::npos)
        << supervisor.err();
}

TEST_F(SupervisorProcessTest, MissingNvmlEndsWithStatusOne) {
    PrivateBus bus;
    auto env = environment();
    env["LD_LIBRARY_PATH"] = _root.path();  // no NVML anywhere on the search path of this test
    SupervisorProcess supervisor({"--dbus-address=" + bus.address()}, env, _root.path());
    EXPECT_EQ(supervisor.waitExit(), 1);
    EXPECT_NE(supervisor.err().find("Cannot initialize NVML!"), std::string::npos) << supervisor.err();
}

TEST_F(SupervisorProcessTest, NvmlWithMissingFunctionsEndsWithStatusOne) {
    PrivateBus bus;
    auto env = environment();
    // This directory holds an NVML library that provides only some of the functions.
    env["LD_LIBRARY_PATH"] = VELK_SV_PARTIAL_NVML_DIR;
    SupervisorProcess supervisor({"--dbus-address=" + bus.address(), "-l" + logPath()}, env, _root.path());
    EXPECT_EQ(supervisor.waitExit(), 1);
    EXPECT_NE(readFile(logPath()).find("Cannot initialize NVML!"), std::string::npos) << readFile(logPath());
    // Every absent function is named, in binding order; the two present ones are not.
    std::vector<std::string> missing;
    for (const auto& m : LogCapture::messagesOf(logPath())) {
        // Only the lines about missing functions are collected; other log lines are ignored.
        if (m.rfind("NVML function ", 0) == 0) {
            missing.push_back(m);
        }
    }
    std::vector<std::string> expected;
    for (const char* name :
         {"nvmlSystemGetDriverVersion", "nvmlSystemGetNVMLVersion", "nvmlSystemGetCudaDriverVersion",
          "nvmlShutdown", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetName",
          "nvmlDeviceGetSerial", "nvmlDeviceGetUUID", "nvmlDeviceGetPciInfo_v3",
          "nvmlDeviceGetDecoderUtilization", "nvmlDeviceGetEncoderUtilization",
          "nvmlDeviceGetUtilizationRates", "nvmlDeviceGetMemoryInfo", "nvmlDeviceGetPcieThroughput"}) {
        expected.push_back(std::string("NVML function ") + name + " was not found in the loaded library");
    }
    // Comparing the vectors checks both the set of names and their order, and a duplicate line
    // would also make the comparison fail.
    EXPECT_EQ(missing, expected) << readFile(logPath());
}

TEST_F(SupervisorProcessTest, LogAndErrorFileCannotBeOpened) {
    const std::string bad = _root.file("missing-dir/log");
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"-l" + bad}, "Cannot open file \"" + bad + "\" for log output No such file or directory\n"},
        {{"-e", bad}, "Cannot open file \"" + bad + "\" for error output No such file or directory\n"},
    };
    // Each case starts a fresh supervisor. The expected stderr has no separator between the quoted
    // path and the error text, so it must match exactly as written.
    for (const auto& c : cases) {
        SupervisorProcess supervisor(c.args, environment(), _root.path());
        EXPECT_EQ(supervisor.waitExit(), 1);
        EXPECT_EQ(supervisor.err(), c.expected);
    }
}

}  // namespace
