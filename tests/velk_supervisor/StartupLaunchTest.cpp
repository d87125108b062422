// The start-up launch task and the WebServer that runs it: every configured
// instance started in order, errors as launch results, orderly stop.
#include <gtest/gtest.h>
#include <qarn/QarnJson.h>
#include <sys/resource.h>

#include "CPUStats.h"
#include "StatePaths.h"
#include "SupervisorConfig.h"
#include "SupervisorTestKit.h"
#include "WebServer.h"
#include "process/LaunchTasks.h"
#include "process/VelkManager.h"
#include "video/VideoRouter.h"

using namespace svtest;

namespace {

// Each test gets a fresh temporary directory, which holds the config file and the files the test
// children leave, plus a log capture; the state root is shared by every test.
class StartupLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The state root is read once per process: one for the whole program.
        static TempDir root;
        // The variable is overwritten so that StatePaths sees the shared root before any
        // supervisor code reads it.
        setenv(StatePaths::kRootPrefixVariable, root.path().c_str(), 1);
        _root = root.path();
        // Sends the spawned children to the test child, whose files ChildFiles(_dir.path(), name)
        // later reads.
        useTestChild(_dir.path());
    }

    // Writes the text over config.json in the test directory and loads a new SupervisorConfig from
    // that path, so each call starts from the given text.
    std::shared_ptr<SupervisorConfig> store(const std::string& text) {
        const std::string path = _dir.file("config.json");
        writeFile(path, text);
        return std::make_shared<SupervisorConfig>(path);
    }

    // `whileRunning` sees the result before the children are killed.
    Json::Value launch(const std::string& text, const SupervisorOptions& options = SupervisorOptions(),
                       const std::function<void(const Json::Value&)>& whileRunning = nullptr) {
        // Each launch gets its own manager with a fresh io_context, CPU stats and router, a null
        // fourth argument, and a copy of the options.
        auto config = store(text);
        VelkManager manager(std::make_shared<boost::asio::io_context>(), std::make_shared<CPUStats>(),
                            std::make_shared<VideoRouter>(), nullptr,
                            std::make_shared<SupervisorOptions>(options));
        // The result maps each instance name to a pid (an int) or to an error text.
        Json::Value result = runStartupLaunch(*config, manager, options);
        if (whileRunning) {
            whileRunning(result);
        }
        {
            // Every configured child is sent SIGKILL under the manager's lock, and monitorComplete
            // runs only after that lock is released.
            QarnLock lock(manager.mutex());
            for (const auto& name : manager.configNames()) {
                manager.sendVelkExit(name, true, SIGKILL);
            }
        }
        manager.monitorComplete();
        return result;
    }

    std::string _root;
    TempDir _dir;
    LogCapture _log;
};

TEST_F(StartupLaunchTest, ArrayInOrderWithErrorsAsResults) {
    Json::Value result = launch(
        "[{\"velk_name_id\": \"a\"}, {\"velk_name_id\": \"bad\", \"velk_syslog\": \"x\"}, {\"velk_name_id\": "
        "\"c\"}]");
    // getMemberNames returns sorted names, so this checks which names are present; the start order
    // is checked through the spawn messages below.
    ASSERT_EQ(result.getMemberNames(), (std::vector<std::string>{"a", "bad", "c"}));
    // The bad element's error becomes its result, while "a" and "c" are still started.
    EXPECT_EQ(result["bad"].asString(), "\"velk_syslog\": must be true or false");
    std::vector<std::string> spawned;
    // Only the spawn messages are kept, in log order; "bad" must have none.
    for (const auto& m : _log.messages()) {
        if (m.find(" has been spawned (pid=") != std::string::npos) {
            spawned.push_back(m);
        }
    }
    ASSERT_TRUE(result["a"].isInt() && result["c"].isInt());
    EXPECT_EQ(spawned,
              (std::vector<std::string>{
                  "Process (name_id=a) has been spawned (pid=" + std::to_string(result["a"].asInt()) + ")",
                  "Process (name_id=c) has been spawned (pid=" + std::to_string(result["c"].asInt()) + ")",
              }));
}

// A list written by hand or by an older version: every usable instance runs,
// each unusable one costs one error line and is never started.
TEST_F(StartupLaunchTest, UnusableNamesAreSkippedWithOneLineEach) {
    // Counts the pids recorded for "a" while the children are still alive; it must be one even
    // though "a" is listed twice.
    size_t started = 0;
    Json::Value result = launch(R"([{"velk_name_id": "a"}, {"velk_name_id": "1"}, {"velk_name_id": "tv.1"},
        {"velk_name_id": "a"}, {"velk_name_id": {"x": 1}}, null, {"velk_config": {}}, {"velk_name_id": "b"}])",
                                SupervisorOptions(), [&](const Json::Value&) {
                                    ChildFiles files(_dir.path(), "a");
                                    files.waitForPids(1);
                                    started = files.pids().size();
                                });
    // Only the two valid names and the two invalid ones get a member; the duplicate and the
    // elements without a usable name get only a log line.
    ASSERT_EQ(result.getMemberNames(), (std::vector<std::string>{"1", "a", "b", "tv.1"})) << result;
    EXPECT_TRUE(result["a"].isInt() && result["a"].asInt() > 0) << result;
    EXPECT_TRUE(result["b"].isInt() && result["b"].asInt() > 0) << result;
    // The rule text shared by both invalid-name errors.
    const std::string rule = ": 1 to 200 ASCII letters, digits, \"_\" or \"-\", not starting with a digit";
    // Element numbers start at 1, so "1", the second element, is element 2.
    EXPECT_EQ(result["1"].asString(), "Invalid instance name \"1\" (element 2)" + rule);
    std::vector<std::string> errors;
    // Reads the raw log file and keeps the message part of the [ERR] lines only.
    for (const auto& line : readLines(_log.path())) {
        if (line.find("[ERR]") != std::string::npos) {
            errors.push_back(logMessage(line));
        }
    }
    // An object name gives "without a readable", a null element gives "without", and an element
    // lacking the key gives "without a readable" again.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Invalid instance name \"1\" (element 2)" + rule + ", not launched",
                          "Invalid instance name \"tv.1\" (element 3)" + rule + ", not launched",
                          "Duplicate instance name \"a\" (element 4), not launched",
                          "Instance without a readable \"velk_name_id\" (element 5), not launched",
                          "Instance without \"velk_name_id\" (element 6), not launched",
                          "Instance without a readable \"velk_name_id\" (element 7), not launched",
                      }));
    EXPECT_EQ(started, 1u);
}

// With an object root, the whole file is one instance named by configName; "tv 1" contains a
// space, so it gets an error result and one log line, and nothing is started.
TEST_F(StartupLaunchTest, ObjectRootWithAnUnusableConfigNameStartsNothing) {
    SupervisorOptions options;
    options.configName = "tv 1";
    Json::Value result = launch("{\"x\": 1}", options);
    EXPECT_EQ(result["tv 1"].asString(), "Invalid instance name \"tv 1\"");
    EXPECT_EQ(_log.count("Invalid instance name \"tv 1\", not launched"), 1u);
}

TEST_F(StartupLaunchTest, ObjectRootIsOneInstanceNamedByConfigName) {
    SupervisorOptions options;
    options.configName = "single";
    options.logFile = _dir.file("sv.log");
    // The pid and the arguments are captured inside whileRunning, because the child is killed once
    // launch returns.
    pid_t pid = 0;
    std::vector<std::string> arguments;
    Json::Value result = launch("{\"inputs\": []}", options, [&](const Json::Value& r) {
        pid = r["single"].asInt();
        ChildFiles files(_dir.path(), "single");
        // Arguments are read only when a pid was returned and the child has recorded it.
        if (pid > 0 && files.waitForPids(1)) {
            arguments = files.arguments(pid);
        }
    });
    ASSERT_EQ(result.getMemberNames(), std::vector<std::string>{"single"});
    ASSERT_GT(pid, 0);
    // With an object root, the spawn message carries no name_id part.
    EXPECT_EQ(_log.count("Process has been spawned (pid=" + std::to_string(pid) + ")"), 1u);
    // "velk_log_file_enable" is true because the supervisor has a log file: the bare option.
    EXPECT_EQ(arguments,
              (std::vector<std::string>{"velk", "--supervisor-config-name=single", "--supervisor-dbus",
                                        "--log-file", "--dbus-address=session", ""}));
}

// With no configName set, the single instance's result is keyed "transcoder".
TEST_F(StartupLaunchTest, ObjectRootErrorBecomesItsResult) {
    SupervisorOptions options;
    options.nvidiaBalancing = true;  // and no GPU in the router
    Json::Value result = launch("{\"inputs\": []}", options);
    EXPECT_EQ(result["transcoder"].asString(),
              "There are not any nvidia cards to attach config name in Video Router");
}

TEST_F(StartupLaunchTest, OtherRootsLaunchNothing) {
    // A number root launches nothing and logs the recognition error once; unparseable text also
    // gives an empty result.
    EXPECT_EQ(launch("42"), Json::Value(Json::objectValue));
    EXPECT_EQ(_log.count(
                  "Failed to recognize local configuration: Root element must be an array or an object type"),
              1u);
    EXPECT_EQ(launch("[}"), Json::Value(Json::objectValue));  // empty store
}

TEST_F(StartupLaunchTest, WebServerLaunchesThenStopsAndFlushes) {
    auto config = store("[{\"velk_name_id\": \"w1\"}, {\"velk_name_id\": \"w2\"}]");
    auto options = std::make_shared<SupervisorOptions>();
    // Constructing the server already creates the state directories under the root, before start
    // is called.
    WebServer server(nullptr, config, options);
    for (const char* dir : {"/var/lib/qarn", "/tmp/qarn", "/tmp/qarn/web"}) {
        EXPECT_EQ(access((_root + dir).c_str(), F_OK), 0) << dir;
    }
    server.start("127.0.0.1:0", false);
    // The launch runs on its own, and launchStatus stays null until it has finished.
    ASSERT_TRUE(waitUntil([&] { return !server.launchStatus().isNull(); }));
    Json::Value status = server.launchStatus();
    EXPECT_EQ(status.getMemberNames(), (std::vector<std::string>{"w1", "w2"}));
    {
        // isApplied is read under the config's read lock.
        QarnReadLock lock(config->mutex());
        EXPECT_TRUE(config->isApplied());
    }
    ChildFiles w1(_dir.path(), "w1"), w2(_dir.path(), "w2");
    ASSERT_TRUE(w1.waitForPids(1) && w2.waitForPids(1));

    // stop followed by flushSupervisor sends each child exactly one SIGUSR1 exit request; w2's
    // exit status 0 is reaped and logged.
    server.stop();
    EXPECT_TRUE(server.flushSupervisor());
    EXPECT_EQ(w1.events(), std::vector<std::string>{"USR1"});
    EXPECT_EQ(w2.events(), std::vector<std::string>{"USR1"});
    EXPECT_EQ(
        _log.count("Velk \"w1\" was requested for exit (pid=" + std::to_string(status["w1"].asInt()) + ")"),
        1u);
    EXPECT_EQ(_log.count("Child has been exited, status=0 (pid=" + std::to_string(status["w2"].asInt()) +
                         ") (name_id=w2)"),
              1u);
    EXPECT_EQ(_log.count("Global path to velk binary: " + std::string(VELK_SV_TEST_CHILD_BINARY)), 1u);

    // A server that has been started and stopped refuses a second start with a runtime_error.
    try {
        server.start("127.0.0.1:0", false);
        FAIL() << "started twice";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Supervisor cannot start again. It must reinitialize before!");
    }
}

}  // namespace
