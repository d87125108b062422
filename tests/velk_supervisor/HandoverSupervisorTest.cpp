// The hand-over of the real velk_supervisor program to a new image of its
// program file (SIGUSR2 and "--reexec"), with stand-in instances on a private
// bus: the instances keep their processes and get no signal, the history and
// the login sessions stay, the new image restarts what ends; an unusable state
// file falls back to an orderly start, and a program file that cannot be
// executed leaves the old image serving.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>

#include "ChildProgram.h"
#include "PrivateBus.h"
#include "SupervisorProcess.h"
#include "SupervisorTestKit.h"
#include "WebTestClient.h"

using namespace svtest;
using webtest::bodyOf;
using webtest::parseJson;

namespace {

const char* const kInstances =
    R"([{"velk_name_id": "first", "velk_config": {}, "force_restart": true},
        {"velk_name_id": "second", "velk_config": {}, "force_restart": true}])";

// The pids whose parent is `parent`, from /proc.
std::set<pid_t> childrenOf(pid_t parent) {
    std::set<pid_t> children;
    DIR* dir = opendir("/proc");
    while (struct dirent* entry = dir ? readdir(dir) : nullptr) {
        if (std::string(entry->d_name).find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string text = readFile(std::string("/proc/") + entry->d_name + "/stat");
        const size_t close = text.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos && sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent && state != 'Z') {
            children.insert(atoi(entry->d_name));
        }
    }
    if (dir) {
        closedir(dir);
    }
    return children;
}

class HandoverSupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(VELK_SV_STANDIN_BINARY, X_OK) != 0) {
            GTEST_SKIP() << "the stand-in is not built";
        }
        // A copy of the program file, which the tests may replace or spoil.
        _program = _root.file("velk_supervisor");
        writeFile(_program, readFile(VELK_SV_SUPERVISOR_BINARY));
        chmod(_program.c_str(), 0755);
        // And of the instances' program, which an upgrade replaces.
        _velk = _root.file("velk");
        writeFile(_velk, readFile(VELK_SV_STANDIN_BINARY));
        chmod(_velk.c_str(), 0755);
        writeFile(_root.file("config.json"), kInstances);
        _env = {{"VELK_SV_ROOT_PREFIX", _root.path()},
                {"VELK_SV_PATH_TO_BINARY", _velk},
                {"VELK_SV_PRELOAD_LIBRARY", "libc.so.6"},
                {"VELK_STANDIN_REPORT_DIR", _root.path()},
                {"VELK_SV_DEFAULT_PASSWORD", "handover-word"}};
        _supervisor = std::make_unique<SupervisorProcess>(
            std::vector<std::string>{"--dbus-address=" + _bus.address(), "--no-nvml", "-a", "127.0.0.1:0",
                                     "-c", _root.file("config.json"), "-l" + logPath()},
            _env, _root.path(), false, _program);
        ASSERT_TRUE(waitForListener(1)) << log();
        std::smatch match;
        const std::string answer =
            request(webtest::post("/", "data%5Buser%5D=admin&data%5Bpassword%5D=handover-word"));
        ASSERT_TRUE(std::regex_search(answer, match, std::regex("token=([0-9a-f]{32});"))) << answer;
        _token = match[1];
        ASSERT_TRUE(waitUntil([&] { return running("first") && running("second"); })) << log();
    }
    void TearDown() override {
        if (_supervisor) {
            kill(_supervisor->pid(), SIGTERM);
            EXPECT_EQ(_supervisor->waitExit(), 0) << log();
        }
    }

    std::string logPath() const { return _root.file("supervisor.log"); }
    std::string log() const { return readFile(logPath()); }
    size_t count(const std::string& text) const {
        const std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    // Waits until the `n`-th image listens, and takes its port (the address names port 0).
    bool waitForListener(size_t n) {
        return waitUntil([&] {
            const std::string text = log();
            const std::regex line("Starting web server on address 127.0.0.1:([0-9]+)");
            size_t seen = 0;
            for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
                 ++it) {
                if (++seen == n) {
                    _port = static_cast<unsigned short>(std::stoi((*it)[1]));
                    return true;
                }
            }
            return false;
        });
    }
    std::string request(const std::string& bytes) {
        webtest::Connection connection(_port);
        connection.send(bytes);
        return connection.readAnswer();
    }
    // What a hand-over must keep of an instance's status (not its uptime or memory).
    Json::Value keptOf(const std::string& name) {
        Json::Value kept = statusOf(name);
        for (const char* changing : {"uptime", "resident_memory", "threads"}) {
            kept.removeMember(changing);
        }
        return kept;
    }
    Json::Value statusOf(const std::string& name) {
        const Json::Value all =
            parseJson(bodyOf(request(webtest::get("/?mode=status", "token=" + _token))))["response"];
        for (const Json::Value& instance : all) {
            if (instance["velk_name_id"] == name) {
                return instance;
            }
        }
        return Json::Value();
    }
    bool running(const std::string& name) {
        const Json::Value status = statusOf(name);
        return status["state"] == "running" && status["pid"].asInt() > 0;
    }
    // The stand-in's reported events of process `pid`.
    std::vector<std::string> eventsOf(const std::string& name, pid_t pid) {
        std::vector<std::string> events;
        for (const std::string& line : readLines(_root.file(name + ".jsonl"))) {
            const Json::Value event = parseJson(line);
            if (event["pid"].asInt() == pid) {
                events.push_back(event["event"].asString());
            }
        }
        return events;
    }
    testkit::RunResult reexec() {
        return testkit::runProgram(_root.path(), {VELK_SV_SUPERVISOR_BINARY, "--reexec"}, _env);
    }

    TempDir _root;
    PrivateBus _bus;
    std::string _program;
    std::string _velk;
    std::map<std::string, std::string> _env;
    std::unique_ptr<SupervisorProcess> _supervisor;
    unsigned short _port = 0;
    std::string _token;
};

TEST_F(HandoverSupervisorTest, InstancesKeepTheirProcessesHistoryAndSessions) {
    // A restart before the hand-over, so that there is a history to keep.
    const pid_t crashed = statusOf("first")["pid"].asInt();
    kill(crashed, SIGKILL);
    // Settled: the new process has fetched its configuration, so its record does not change meanwhile.
    ASSERT_TRUE(waitUntil([&] {
        return running("first") && statusOf("first")["pid"].asInt() != crashed &&
               statusOf("first")["bus"] == "configuration fetched";
    }));
    const Json::Value first = keptOf("first");
    const Json::Value second = keptOf("second");
    ASSERT_EQ(first["restarts"], 1);

    kill(_supervisor->pid(), SIGUSR2);
    ASSERT_TRUE(waitForListener(2)) << log();
    EXPECT_EQ(count("Took over 2 instances from the previous program image"), 1u) << log();
    // The same session, the same processes, the same history.
    EXPECT_EQ(keptOf("first"), first);
    EXPECT_EQ(keptOf("second"), second);
    EXPECT_EQ(childrenOf(_supervisor->pid()), (std::set<pid_t>{first["pid"].asInt(), second["pid"].asInt()}));
    for (const char* name : {"first", "second"}) {
        const pid_t pid = statusOf(name)["pid"].asInt();
        // Nothing was sent to them: still serving D-Bus as the process that started.
        EXPECT_EQ(eventsOf(name, pid), (std::vector<std::string>{"start", "config", "on_bus"})) << name;
    }

    // The new image supervises: a killed instance is started again.
    kill(second["pid"].asInt(), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return running("second") && statusOf("second")["pid"] != second["pid"]; }))
        << log();
    EXPECT_EQ(statusOf("second")["restarts"], 1);
    EXPECT_EQ(statusOf("second")["unplanned_restarts"], 1);

    // And hands over again, asked by the command line this time.
    const testkit::RunResult asked = reexec();
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.out, "velk_supervisor (pid=" + std::to_string(_supervisor->pid()) +
                             ") handed over to a new image of its program\n");
    ASSERT_TRUE(waitForListener(3)) << log();
    EXPECT_EQ(statusOf("first")["pid"], first["pid"]);
}

TEST_F(HandoverSupervisorTest, UnusableStateEndsThePreviousInstancesAndStartsAfresh) {
    const pid_t first = statusOf("first")["pid"].asInt();
    const pid_t second = statusOf("second")["pid"].asInt();
    // The next image damages its state file before it starts. The file is
    // replaced as a package replaces it (a running program cannot be written).
    writeFile(
        _program + ".new",
        "#!/bin/sh\n"
        "for a in \"$@\"; do case \"$a\" in --handover-state=*) echo '{\"format\":' > \"${a#*=}\";; esac; "
        "done\n"
        "exec " VELK_SV_SUPERVISOR_BINARY " \"$@\"\n");
    chmod((_program + ".new").c_str(), 0755);
    ASSERT_EQ(rename((_program + ".new").c_str(), _program.c_str()), 0);
    kill(_supervisor->pid(), SIGUSR2);
    ASSERT_TRUE(waitForListener(2)) << log();
    EXPECT_EQ(count("The hand-over state cannot be used (\"" +
                    _root.file("var/lib/qarn/velk_supervisor.handover.json") +
                    "\" is not a hand-over file (damaged)): the instances of the previous program image are "
                    "asked to exit and started again"),
              1u)
        << log();
    ASSERT_TRUE(waitUntil([&] { return running("first") && running("second"); })) << log();
    // The previous processes were asked to exit and are gone; only the new ones are children.
    EXPECT_EQ(eventsOf("first", first).back(), "exit_request");
    EXPECT_EQ(eventsOf("second", second).back(), "exit_request");
    EXPECT_EQ(childrenOf(_supervisor->pid()),
              (std::set<pid_t>{statusOf("first")["pid"].asInt(), statusOf("second")["pid"].asInt()}));
    EXPECT_NE(statusOf("first")["pid"].asInt(), first);
}

TEST_F(HandoverSupervisorTest, ProgramThatCannotBeExecutedLeavesTheOldImageServing) {
    const Json::Value first = keptOf("first");
    chmod(_program.c_str(), 0644);
    const testkit::RunResult asked = reexec();
    EXPECT_EQ(asked.status, 1);
    EXPECT_EQ(asked.err, "velk_supervisor (pid=" + std::to_string(_supervisor->pid()) +
                             ") could not hand over and carries on; its log says why\n");
    EXPECT_EQ(count("Cannot hand over to \"" + _program +
                    "\": Permission denied; the running supervisor carries on"),
              1u)
        << log();
    EXPECT_EQ(keptOf("first"), first);  // the same listener answers
    EXPECT_EQ(count("Starting web server on address"), 1u);

    // Not running: nothing to hand over.
    kill(_supervisor->pid(), SIGTERM);
    EXPECT_EQ(_supervisor->waitExit(), 0) << log();
    _supervisor.reset();
    chmod(_program.c_str(), 0755);
    const testkit::RunResult none = reexec();
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.err, "velk_supervisor is not running\n");
}

// After an upgrade the instances still run the old velk program: "status"
// shows them, and "restartOlder" restarts them one at a time, each once the
// previous one is back on air.
TEST_F(HandoverSupervisorTest, InstancesOnAReplacedProgramAreRestartedOneAtATime) {
    EXPECT_EQ(statusOf("first")["older_program"], false);
    const pid_t first = statusOf("first")["pid"].asInt();
    const pid_t second = statusOf("second")["pid"].asInt();
    writeFile(_velk + ".new", readFile(VELK_SV_STANDIN_BINARY));
    chmod((_velk + ".new").c_str(), 0755);
    ASSERT_EQ(rename((_velk + ".new").c_str(), _velk.c_str()), 0);
    EXPECT_EQ(statusOf("first")["older_program"], true);
    EXPECT_EQ(statusOf("second")["older_program"], true);

    const Json::Value answer =
        parseJson(bodyOf(request(webtest::post("/", "mode=restartOlder", "token=" + _token))));
    EXPECT_EQ(answer["response"], parseJson(R"(["first", "second"])")) << answer;
    ASSERT_TRUE(waitUntil([&] {
        return running("first") && running("second") && statusOf("second")["pid"].asInt() != second;
    })) << log();
    const std::string text = log();
    const size_t firstAsked =
        text.find("Restart of \"first\" to run the new program (pid=" + std::to_string(first));
    const size_t firstBack = text.find("Velk \"first\" is back on air with the new program");
    const size_t secondAsked =
        text.find("Restart of \"second\" to run the new program (pid=" + std::to_string(second));
    ASSERT_NE(firstAsked, std::string::npos) << text;
    ASSERT_NE(firstBack, std::string::npos) << text;
    ASSERT_NE(secondAsked, std::string::npos) << text;
    EXPECT_LT(firstAsked, firstBack);
    EXPECT_LT(firstBack, secondAsked);
    for (const char* name : {"first", "second"}) {
        const Json::Value status = statusOf(name);
        EXPECT_EQ(status["older_program"], false) << name;
        EXPECT_EQ(status["planned_restarts"], 1) << name;
    }
    // Nothing older is left: nothing to restart.
    EXPECT_EQ(
        parseJson(bodyOf(request(webtest::post("/", "mode=restartOlder", "token=" + _token))))["response"],
        Json::Value(Json::arrayValue));
}

}  // namespace
