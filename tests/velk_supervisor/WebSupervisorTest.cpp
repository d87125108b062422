// The management API of the real velk_supervisor program: a private bus,
// stand-in instances, the soft NVML, a temporary state root and HTTP over
// loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "PrivateBus.h"
#include "SupervisorProcess.h"
#include "SupervisorTestKit.h"
#include "WebTestClient.h"

using namespace svtest;
using webtest::bodyOf;
using webtest::parseJson;

namespace {

// A loopback socket bound to a port the system picked; listening when asked.
class LoopbackPort {
public:
    // Binding to port 0 on loopback lets the system pick a port, which getsockname then reads
    // back. With listening set, the socket stays open and holds the address, so the supervisor's
    // bind fails. Otherwise only the number is kept.
    explicit LoopbackPort(bool listening) {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        if (listening) {
            // A backlog of 1 is enough, because nothing is accepted on this socket.
            listen(_fd, 1);
        } else {
            close(_fd);  // free again for the supervisor
            _fd = -1;
        }
    }
    // Closes the socket only if it was kept open, which happens only for a listening port.
    ~LoopbackPort() {
        if (_fd >= 0) {
            close(_fd);
        }
    }
    unsigned short port() const { return _port; }
    // This is the form passed to the supervisor's -a option and expected in its log lines.
    std::string address() const { return "127.0.0.1:" + std::to_string(_port); }

private:
    int _fd = -1;
    unsigned short _port = 0;
};

// Runs the real supervisor as a child process, with all of its state under a temporary root and
// its own bus. Results are read from the supervisor's log, from the per-instance report files and
// over HTTP.
class WebSupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped, not failed, when the instance binary is not executable.
        if (access(VELK_SV_STANDIN_BINARY, X_OK) != 0) {
            GTEST_SKIP() << "the stand-in is not built";
        }
        // The default list has two instances: "talker" answers statistics with fps 25 and outputs
        // [1, 2], and "silent" stays off the bus.
        writeFile(
            configPath(),
            "[{\"velk_name_id\": \"talker\", \"velk_config\": {\"standin\": {\"statistics\": "
            "{\"fps\": 25, \"outputs\": [1, 2]}}}},"
            " {\"velk_name_id\": \"silent\", \"velk_config\": {\"standin\": {\"stay_off_bus\": true}}}]");
    }

    std::string configPath() const { return _root.file("config.json"); }
    std::string logPath() const { return _root.file("supervisor.log"); }

    std::unique_ptr<SupervisorProcess> startSupervisor(const std::string& listenAddress) {
        // The environment points state paths and report files into the root and sets the default
        // account's password. It also loads the GPU library from VELK_SV_SOFTNV_DIR with two
        // devices, which "/stat.json" shows as two hardware entries.
        std::map<std::string, std::string> env = {{"VELK_SV_ROOT_PREFIX", _root.path()},
                                                  {"VELK_SV_PATH_TO_BINARY", VELK_SV_STANDIN_BINARY},
                                                  {"VELK_SV_PRELOAD_LIBRARY", "libc.so.6"},
                                                  {"VELK_STANDIN_REPORT_DIR", _root.path()},
                                                  {"VELK_SV_DEFAULT_PASSWORD", "not-the-default"},
                                                  {"LD_LIBRARY_PATH", VELK_SV_SOFTNV_DIR},
                                                  {"QARN_SOFT_NVML_DEVICES", "2"}};
        // The log option is joined to its path with no space, unlike -a and -c.
        return std::make_unique<SupervisorProcess>(
            std::vector<std::string>{"--dbus-address=" + _bus.address(), "-a", listenAddress, "-c",
                                     configPath(), "-l" + logPath()},
            env, _root.path());
    }

    // The log file outlives a supervisor run, so a test that starts a second supervisor waits for
    // a count of 2.
    bool waitForLog(const std::string& message, size_t count = 1) {
        return waitUntil([&] { return LogCapture::countIn(logPath(), message) >= count; });
    }
    // Counts the log messages that start with the prefix; rfind(prefix, 0) == 0 is a starts-with
    // test.
    size_t countStarting(const std::string& prefix) {
        size_t n = 0;
        for (const auto& m : LogCapture::messagesOf(logPath())) {
            n += m.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    // Each request uses a new connection and returns the raw answer, headers included.
    std::string request(unsigned short port, const std::string& bytes) {
        webtest::Connection connection(port);
        connection.send(bytes);
        return connection.readAnswer();
    }

    // Posts data[user]=admin and the password as a form. It returns the 32-hex-digit token from
    // Set-Cookie, or an empty string when no cookie is set, meaning the login was refused.
    std::string login(unsigned short port, const std::string& password) {
        std::string answer =
            request(port, webtest::post("/", "data%5Buser%5D=admin&data%5Bpassword%5D=" + password));
        std::smatch match;
        return std::regex_search(answer, match, std::regex("Set-Cookie: token=([0-9a-f]{32}); path=/;"))
                   ? match[1].str()
                   : std::string();
    }

    // The stand-in's report lines of one instance.
    std::vector<Json::Value> report(const std::string& name) {
        std::vector<Json::Value> lines;
        for (const auto& line : readLines(_root.file(name + ".jsonl"))) {
            lines.push_back(parseJson(line));
        }
        return lines;
    }
    // Pids of the instance's report lines with the given event, in file order, so [0] is the first
    // process.
    std::vector<pid_t> pidsWith(const std::string& name, const std::string& event) {
        std::vector<pid_t> pids;
        for (const auto& line : report(name)) {
            if (line["event"] == event) {
                pids.push_back(line["pid"].asInt());
            }
        }
        return pids;
    }
    bool waitForEvent(const std::string& name, const std::string& event, size_t count = 1) {
        return waitUntil([&] { return pidsWith(name, event).size() >= count; });
    }
    // Builds one list entry whose velk_config carries the given settings under "standin"; the
    // default is no settings.
    std::string standinInstance(const std::string& name, const std::string& standin = "{}") {
        return "{\"velk_name_id\": \"" + name + "\", \"velk_config\": {\"standin\": " + standin + "}}";
    }

    TempDir _root;
    PrivateBus _bus;
};

TEST_F(WebSupervisorTest, ServesStatisticsOfInstancesAndGpusAfterTheLaunch) {
    // The port is freed before the supervisor binds it.
    LoopbackPort port(false);
    auto supervisor = startSupervisor(port.address());
    ASSERT_TRUE(waitForLog("Starting web server on address " + port.address())) << readFile(logPath());
    // The listener starts only after the start-up launch.
    bool spawnedFirst = false;
    // Scans the log in order and stops at the first web server start. silent's spawn must come
    // before it.
    for (const auto& m : LogCapture::messagesOf(logPath())) {
        if (m.rfind("Process (name_id=silent) has been spawned", 0) == 0) {
            spawnedFirst = true;
        }
        if (m.rfind("Starting web server", 0) == 0) {
            break;
        }
    }
    EXPECT_TRUE(spawnedFirst);

    // Instances in name order; the one that talks needs a moment to claim its name.
    Json::Value document;
    // Instances are sorted by name, so index 1 is talker. The poll ends once talker has claimed
    // its bus name and answered with an object.
    ASSERT_TRUE(waitUntil([&] {
        document = parseJson(bodyOf(request(port.port(), webtest::get("/stat.json"))));
        return document["instances"][1]["velk_stats"].isObject();
    })) << document;
    ASSERT_EQ(document["instances"].size(), 2u) << document;
    const Json::Value& silent = document["instances"][0];
    EXPECT_EQ(silent["velk_name_id"], "silent");
    ASSERT_TRUE(silent["velk_stats"].isString());
    // An instance off the bus gets a string starting with "ERROR: " instead of its statistics.
    EXPECT_EQ(silent["velk_stats"].asString().rfind("ERROR: ", 0), 0u) << silent;
    EXPECT_EQ(document["instances"][1]["velk_name_id"], "talker");
    EXPECT_EQ(document["instances"][1]["velk_stats"], parseJson("{\"fps\": 25, \"outputs\": [1, 2]}"));
    EXPECT_GE(countStarting("Error while getting statistics, "), 1u);
    ASSERT_EQ(document["hardware"].size(), 2u) << document;
    EXPECT_TRUE(document["platform"].isObject());

    // The default account's password came from the setting, not the built-in one.
    EXPECT_EQ(login(port.port(), "plumo"), "");
    const std::string token = login(port.port(), "not-the-default");
    ASSERT_FALSE(token.empty());
    Json::Value launch =
        parseJson(bodyOf(request(port.port(), webtest::get("/?mode=launchStatus", "token=" + token))));
    // Both instances report an integer launch result, not an error text.
    EXPECT_TRUE(launch["response"]["talker"].isInt()) << launch;
    EXPECT_TRUE(launch["response"]["silent"].isInt()) << launch;

    // SIGTERM leads to exit status 0 and exactly one line saying the listener stopped.
    kill(supervisor->pid(), SIGTERM);
    EXPECT_EQ(supervisor->waitExit(), 0) << readFile(logPath());
    EXPECT_EQ(LogCapture::countIn(logPath(), "Stopping web server on address " + port.address()), 1u);
}

TEST_F(WebSupervisorTest, SessionSurvivesARestartOfTheSupervisor) {
    LoopbackPort port(false);
    std::string token;
    {
        auto supervisor = startSupervisor(port.address());
        ASSERT_TRUE(waitForLog("Starting web server on address " + port.address())) << readFile(logPath());
        // Stopped once both instances are up, as an operator would.
        ASSERT_TRUE(waitForEvent("talker", "on_bus") && waitForEvent("silent", "off_bus"));
        token = login(port.port(), "not-the-default");
        ASSERT_FALSE(token.empty());
        kill(supervisor->pid(), SIGTERM);
        ASSERT_EQ(supervisor->waitExit(), 0);
    }
    auto supervisor = startSupervisor(port.address());
    ASSERT_TRUE(waitForLog("Starting web server on address " + port.address(), 2)) << readFile(logPath());
    // The token from the first run is still accepted, because both runs share the state root.
    std::string answer = request(port.port(), webtest::get("/?mode=getIdentity", "token=" + token));
    EXPECT_EQ(answer, webtest::jsonAnswer(200, webtest::envelopeText(200, "", true)));
    kill(supervisor->pid(), SIGTERM);
    EXPECT_EQ(supervisor->waitExit(), 0);
}

// An address in use costs only the listener: instances still run, and the
// supervisor still stops cleanly.
TEST_F(WebSupervisorTest, AddressInUseLeavesTheSupervisorRunning) {
    // The port stays bound and listening, so the supervisor's listener cannot bind it.
    LoopbackPort taken(true);
    auto supervisor = startSupervisor(taken.address());
    ASSERT_TRUE(waitForLog("Could not start web server on address " + taken.address() +
                           ", reason: Address already in use"))
        << readFile(logPath());
    // silent is spawned exactly once, even though the listener failed.
    EXPECT_TRUE(
        waitUntil([&] { return countStarting("Process (name_id=silent) has been spawned (pid=") == 1; }));
    EXPECT_TRUE(processAlive(supervisor->pid()));
    kill(supervisor->pid(), SIGTERM);
    EXPECT_EQ(supervisor->waitExit(), 0) << readFile(logPath());
}

// A stopped (hung) instance costs "/stat.json" one short time-out and holds
// up nothing else: the manager's lock is free, so a crash elsewhere is
// restarted meanwhile, and other requests are answered.
TEST_F(WebSupervisorTest, StoppedInstanceHoldsUpNeitherStatisticsNorRestarts) {
    writeFile(configPath(), "[" + standinInstance("hung") + ", " + standinInstance("crasher") + ", " +
                                standinInstance("talker", "{\"statistics\": {\"fps\": 25}}") + "]");
    LoopbackPort port(false);
    auto supervisor = startSupervisor(port.address());
    ASSERT_TRUE(waitForLog("Starting web server on address " + port.address())) << readFile(logPath());
    ASSERT_TRUE(waitForEvent("hung", "on_bus") && waitForEvent("crasher", "on_bus") &&
                waitForEvent("talker", "on_bus"));
    const pid_t hung = pidsWith("hung", "start")[0];
    // SIGSTOP freezes the process, so it stays on the bus but answers nothing.
    ASSERT_EQ(kill(hung, SIGSTOP), 0);

    // "/stat.json" answers from the latest round at once; a round after the
    // stop costs one short time-out on the rounds' thread.
    kill(pidsWith("crasher", "start")[0], SIGSEGV);
    const std::string token = login(port.port(), "not-the-default");
    EXPECT_FALSE(token.empty());
    std::map<std::string, Json::Value> byName;
    ASSERT_TRUE(waitUntil([&] {
        auto begin = std::chrono::steady_clock::now();
        Json::Value document = parseJson(bodyOf(request(port.port(), webtest::get("/stat.json"))));
        // Far below the bus's own 25 s time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
        byName.clear();
        for (const Json::Value& instance : document["instances"]) {
            byName[instance["velk_name_id"].asString()] = instance["velk_stats"];
        }
        // The loop ends once a round has timed out on hung, which then shows an error string.
        return document["instances"].size() == 3u && byName["hung"].isString();
    }));
    ASSERT_TRUE(waitForEvent("crasher", "on_bus", 2));
    // Exactly one restart line: the crash was handled once and not repeated.
    EXPECT_EQ(LogCapture::countIn(logPath(), "Restart velk process, (name_id=crasher)"), 1u);
    EXPECT_EQ(
        byName["hung"],
        "ERROR: Did not receive a reply. Possible causes include: the remote application did not send a "
        "reply, the message bus security policy blocked the reply, the reply timeout expired, or the "
        "network connection was broken.");
    EXPECT_EQ(byName["talker"], parseJson("{\"fps\": 25}"));

    // Shutdown continues the stopped instance, which then acts on its exit request.
    kill(supervisor->pid(), SIGTERM);
    EXPECT_EQ(supervisor->waitExit(), 0) << readFile(logPath());
    // The frozen process is gone after shutdown, and its report shows one exit request, from that
    // same pid.
    EXPECT_FALSE(processAlive(hung));
    EXPECT_EQ(pidsWith("hung", "exit_request"), std::vector<pid_t>{hung});
}

// Clients polling "/stat.json" at once while an instance is stopped share the
// rounds: one error line, the same answers for all.
TEST_F(WebSupervisorTest, ParallelStatisticsShareOneRound) {
    writeFile(configPath(), "[" + standinInstance("hung") + ", " +
                                standinInstance("talker", "{\"statistics\": {\"fps\": 25}}") + "]");
    LoopbackPort port(false);
    auto supervisor = startSupervisor(port.address());
    ASSERT_TRUE(waitForLog("Starting web server on address " + port.address())) << readFile(logPath());
    ASSERT_TRUE(waitForEvent("hung", "on_bus") && waitForEvent("talker", "on_bus"));
    const pid_t hung = pidsWith("hung", "start")[0];
    ASSERT_EQ(kill(hung, SIGSTOP), 0);
    // Waits until a round has already failed on hung, so the parallel clients below all meet that
    // state.
    ASSERT_TRUE(waitUntil([&] {
        return bodyOf(request(port.port(), webtest::get("/stat.json"))).find("ERROR: Did not receive") !=
               std::string::npos;
    }));

    std::vector<std::string> answers(10);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < answers.size(); ++i) {
        // Each thread writes only its own element of answers, captured by index.
        clients.emplace_back([&, i] { answers[i] = request(port.port(), webtest::get("/stat.json")); });
    }
    // Meanwhile the listener serves other requests.
    EXPECT_EQ(request(port.port(), webtest::get("/metrics")).compare(0, 15, "HTTP/1.1 200 OK"), 0);
    for (auto& client : clients) {
        client.join();
    }
    for (const std::string& answer : answers) {
        Json::Value document = parseJson(bodyOf(answer));
        ASSERT_EQ(document["instances"].size(), 2u) << answer;
        std::map<std::string, Json::Value> byName;
        for (const Json::Value& instance : document["instances"]) {
            byName[instance["velk_name_id"].asString()] = instance["velk_stats"];
        }
        EXPECT_EQ(byName["hung"].asString().rfind("ERROR: Did not receive a reply", 0), 0u) << answer;
        EXPECT_EQ(byName["talker"], parseJson("{\"fps\": 25}"));
    }
    // Exactly one error line for all the requests shows that they shared one round instead of each
    // querying hung.
    EXPECT_EQ(countStarting("Error while getting statistics"), 1u) << readFile(logPath());
    // Shutdown continues the stopped instance.
    kill(supervisor->pid(), SIGTERM);
    EXPECT_EQ(supervisor->waitExit(), 0) << readFile(logPath());
}

// Unusable names in a stored list (written by hand or an older version): each
// is logged once and never launched, the others run, "/stat.json" answers.
TEST_F(WebSupervisorTest, UnusableNamesInTheStoredListAreSkipped) {
    // Elements are numbered from 1: two invalid names, a duplicate "ok" as element 4 and a null as
    // element 5. Only the first "ok" is launched.
    writeFile(configPath(), "[" + standinInstance("tv.1") + ", " + standinInstance("1") + ", " +
                                standinInstance("ok") + ", " + standinInstance("ok") + ", null]");
    LoopbackPort port(false);
    auto supervisor = startSupervisor(port.address());
    ASSERT_TRUE(waitForLog("Starting web server on address " + port.address())) << readFile(logPath());
    ASSERT_TRUE(waitForEvent("ok", "on_bus"));
    Json::Value document = parseJson(bodyOf(request(port.port(), webtest::get("/stat.json"))));
    ASSERT_EQ(document["instances"].size(), 1u) << document;
    EXPECT_EQ(document["instances"][0u]["velk_name_id"], "ok");
    EXPECT_EQ(countStarting("Invalid instance name \"tv.1\" (element 1)"), 1u);
    EXPECT_EQ(countStarting("Invalid instance name \"1\" (element 2)"), 1u);
    EXPECT_EQ(LogCapture::countIn(logPath(), "Duplicate instance name \"ok\" (element 4), not launched"), 1u);
    EXPECT_EQ(LogCapture::countIn(logPath(), "Instance without \"velk_name_id\" (element 5), not launched"),
              1u);
    EXPECT_EQ(pidsWith("ok", "start").size(), 1u);
    kill(supervisor->pid(), SIGTERM);
    EXPECT_EQ(supervisor->waitExit(), 0) << readFile(logPath());
}

// Files nested deeper than the reader's limit are syntax errors like others:
// the supervisor starts with empty stores and serves its API.
TEST_F(WebSupervisorTest, TooDeeplyNestedFilesAtStartUp) {
    // 1001 nested brackets on each side exceed the JSON reader's stack limit.
    const std::string deep = std::string(1001, '[') + std::string(1001, ']');
    writeFile(configPath(), deep);
    std::filesystem::create_directories(_root.path() + "/var/lib/qarn");
    std::filesystem::create_directories(_root.path() + "/tmp/qarn/web");
    // The users and sessions files get the same nesting. Only one "Json parse error" line is
    // expected, and the session file is given mode 0600.
    writeFile(_root.path() + "/var/lib/qarn/users.json", deep);
    writeFile(_root.path() + "/tmp/qarn/web/sessions.json", deep);
    chmod((_root.path() + "/tmp/qarn/web/sessions.json").c_str(), 0600);
    LoopbackPort port(false);
    auto supervisor = startSupervisor(port.address());
    ASSERT_TRUE(waitForLog("Starting web server on address " + port.address())) << readFile(logPath());
    EXPECT_EQ(LogCapture::countIn(logPath(), "Reading \"" + configPath() +
                                                 "\" was failed, config syntax error: Exceeded stackLimit in "
                                                 "readValue()."),
              1u);
    EXPECT_EQ(LogCapture::countIn(logPath(), "Json parse error"), 1u);
    Json::Value document = parseJson(bodyOf(request(port.port(), webtest::get("/stat.json"))));
    // The empty configuration leaves an empty instance list, and the default account still logs
    // in.
    EXPECT_EQ(document["instances"], Json::Value(Json::arrayValue));
    EXPECT_FALSE(login(port.port(), "not-the-default").empty());
    kill(supervisor->pid(), SIGTERM);
    EXPECT_EQ(supervisor->waitExit(), 0) << readFile(logPath());
}

// A program that is missing, with force restart: a few immediate restarts,
// then one warning and spaced restarts instead of a flood.
TEST_F(WebSupervisorTest, CrashLoopIsSpacedOut) {
    // "gone" points at a missing binary with force_restart, so each failed exec is restarted.
    writeFile(
        configPath(),
        "[{\"velk_name_id\": \"gone\", \"path_to_binary\": \"/nonexistent/velk\", \"force_restart\": true}]");
    LoopbackPort port(false);
    auto supervisor = startSupervisor(port.address());
    // One warning is logged after five quick restarts. Waiting for eight restart lines, then
    // checking that the warning still appears only once, shows the spacing is not logged again.
    const std::string warning = "Restart of velk delayed by 100 ms after 5 quick restarts (name_id=gone)";
    ASSERT_TRUE(waitForLog(warning)) << readFile(logPath());
    ASSERT_TRUE(waitForLog("Restart velk process, (name_id=gone)", 8));
    EXPECT_EQ(LogCapture::countIn(logPath(), warning), 1u);
    kill(supervisor->pid(), SIGTERM);
    EXPECT_EQ(supervisor->waitExit(), 0) << readFile(logPath());
}

}  // namespace
