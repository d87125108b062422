// velk_supervisor as a system service, end to end: SIGHUP reloads the
// configuration file as a "save" of its content would, and the service manager
// hears READY=1, RELOADING=1 and STOPPING=1 on a notify socket of the test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <qarn/QarnJson.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>

#include "CommandRunner.h"
#include "PrivateBus.h"
#include "SupervisorProcess.h"
#include "SupervisorTestKit.h"
#include "WebTestClient.h"

using namespace svtest;

namespace {

// What systemd listens on for a Type=notify service: a datagram socket whose
// path the service finds in NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(std::string path) : _path(std::move(path)) {
        _fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", _path.c_str());
        if (bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot bind " << _path;
        }
    }
    ~NotifySocket() { close(_fd); }
    const std::string& path() const { return _path; }

    // The next datagram; "" when none arrived within `timeout`.
    std::string next(std::chrono::milliseconds timeout = kWaitTimeout) {
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return "";
        }
        char buffer[4096];
        ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

private:
    std::string _path;
    int _fd = -1;
};

std::string instance(const std::string& name, const std::string& marker = "") {
    return "{\"velk_name_id\": \"" + name + "\", \"velk_config\": {\"marker\": \"" + marker + "\"}}";
}

class SupervisorServiceTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> environment() const {
        return {{"VELK_SV_ROOT_PREFIX", _root.path()},
                {"VELK_SV_TEST_CHILD_DIR", _root.path()},
                {"VELK_SV_PATH_TO_BINARY", VELK_SV_TEST_CHILD_BINARY},
                {"VELK_SV_PRELOAD_LIBRARY", "libc.so.6"}};
    }
    std::string logPath() const { return _root.file("supervisor.log"); }
    std::string configPath() const { return _root.file("config.json"); }
    // What a transcoder does once it has started: ask for its configuration.
    // Reloads go only to an instance that has.
    void fetchConfiguration(const std::string& name) const {
        CommandResult result = runCommand({"dbus-send", "--bus=" + _bus.address(), "--print-reply",
                                           "--dest=com.qarn.velk.Supervisor", "/com/qarn/velk/Supervisor",
                                           "com.qarn.velk.Supervisor.getJsonVelkConfig", "string:" + name});
        EXPECT_EQ(result.status, 0) << result.err;
    }

    std::vector<std::string> arguments(const std::string& address = "127.0.0.1:0") const {
        return {"--dbus-address=" + _bus.address(),
                "--no-nvml",
                "-a",
                address,
                "-c",
                configPath(),
                "-l" + logPath()};
    }
    ChildFiles child(const std::string& name) const { return ChildFiles(_root.path(), name); }
    size_t logged(const std::string& message) const { return LogCapture::countIn(logPath(), message); }
    bool waitLogged(const std::string& message, size_t times = 1) const {
        return waitUntil([&] { return logged(message) >= times; });
    }
    // Log lines whose message starts with `prefix`, now.
    size_t loggedPrefix(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& m : LogCapture::messagesOf(logPath())) {
            n += m.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return n;
    }
    // Waits for the first log line whose message starts with `prefix`; returns it ("" when none came).
    std::string waitLogPrefix(const std::string& prefix) const {
        std::string found;
        waitUntil([&] {
            for (const auto& m : LogCapture::messagesOf(logPath())) {
                if (m.compare(0, prefix.size(), prefix) == 0) {
                    found = m;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The management API's port, from the listener's start line.
    unsigned short apiPort() const {
        std::string line = waitLogPrefix("Starting web server on address 127.0.0.1:");
        return line.empty() ? 0 : static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
    // The whole "launchStatus" answer, after logging in with the default account.
    std::string launchStatus(unsigned short port) const {
        std::string login;
        {
            webtest::Connection connection(port);
            connection.send(webtest::post("/", "data%5Buser%5D=admin&data%5Bpassword%5D=plumo"));
            login = connection.readAnswer();
        }
        std::smatch match;
        if (!std::regex_search(login, match, std::regex("Set-Cookie: token=([0-9a-f]{32});"))) {
            return "login failed: " + login;
        }
        // Once the apply task has ended.
        std::string answer;
        waitUntil([&] {
            webtest::Connection connection(port);
            connection.send(webtest::get("/?mode=launchStatus", "token=" + match[1].str()));
            answer = connection.readAnswer();
            return answer != webtest::pendingAnswer();
        });
        return answer;
    }
    static std::string launchStatusAnswer(const Json::Value& status) {
        Json::Value envelope(Json::objectValue);
        envelope["code"] = 200;
        envelope["response"] = status;
        envelope["success"] = true;
        return webtest::jsonAnswer(200, qarnToString(envelope));
    }

    TempDir _root;
    PrivateBus _bus;
};

TEST_F(SupervisorServiceTest, SighupAppliesTheEditedFileLikeASave) {
    const std::string first = "[" + instance("a") + ", " + instance("b") + "]";
    writeFile(configPath(), first);
    SupervisorProcess supervisor(arguments(), environment(), _root.path());
    ASSERT_TRUE(child("a").waitForPids(1)) << readFile(logPath());
    ASSERT_TRUE(child("b").waitForPids(1));
    const pid_t a = child("a").pids()[0];
    const pid_t b = child("b").pids()[0];
    const unsigned short port = apiPort();
    ASSERT_NE(port, 0);
    const std::string reloading = "Reloading configuration from \"" + configPath() + "\"";

    // a stays as it is, b leaves, c is new.
    fetchConfiguration("a");
    writeFile(configPath(), "[" + instance("a") + ", " + instance("c") + "]");
    kill(supervisor.pid(), SIGHUP);
    ASSERT_TRUE(child("c").waitForPids(1)) << readFile(logPath());
    const pid_t c = child("c").pids()[0];
    ASSERT_TRUE(waitLogged("Process (name_id=c) has been spawned (pid=" + std::to_string(c) + ")"));
    EXPECT_EQ(logged(reloading), 1u);
    EXPECT_EQ(logged("Process (name_id=b) has been requested for exit (pid=" + std::to_string(b) + ")"), 1u);
    EXPECT_EQ(logged("Process (name_id=a) has been requsted for reconfigure (pid=" + std::to_string(a) + ")"),
              1u);
    ASSERT_TRUE(waitUntil([&] { return child("a").events() == std::vector<std::string>{"HUP"}; }));
    ASSERT_TRUE(waitUntil([&] { return child("b").events() == std::vector<std::string>{"USR1"}; }));
    Json::Value status(Json::objectValue);
    status["a"] = a;
    status["c"] = c;
    EXPECT_EQ(launchStatus(port), launchStatusAnswer(status));
    // Stored as a save stores: the file in the canonical form, the previous version as the backup.
    const Json::Value stored = qarnToJson(readFile(configPath()));
    EXPECT_EQ(readFile(configPath()), qarnToString(stored));
    EXPECT_EQ(readFile(configPath() + "_old"), qarnToString(qarnToJson(first)));

    // The stored file itself again: the same hash, nothing to do.
    kill(supervisor.pid(), SIGHUP);
    ASSERT_TRUE(waitLogged("New config is the same as current one (md5=" + qarnGetMd5String(stored) + ")"));
    EXPECT_EQ(logged(reloading), 2u);

    // A file that cannot be read or parsed is logged and changes nothing.
    const struct {
        const char* name;
        std::function<void()> damage;
        std::string logPrefix;
    } broken[] = {
        {"syntax error", [&] { writeFile(configPath(), "[{\"velk_name_id\": "); },
         "Reading \"" + configPath() + "\" was failed, config syntax error: "},
        {"missing", [&] { unlink(configPath().c_str()); },
         "Could not open \"" + configPath() + "\" : No such file or directory"},
    };
    size_t reloads = 2;
    for (const auto& damage : broken) {
        damage.damage();
        kill(supervisor.pid(), SIGHUP);
        ++reloads;
        ASSERT_TRUE(waitLogged(reloading, reloads)) << damage.name;
        EXPECT_FALSE(waitLogPrefix(damage.logPrefix).empty()) << damage.name << "\n" << readFile(logPath());
        EXPECT_TRUE(processAlive(supervisor.pid())) << damage.name;
        EXPECT_EQ(launchStatus(port), launchStatusAnswer(status)) << damage.name;
    }
    EXPECT_EQ(child("a").events(), std::vector<std::string>{"HUP"});
    EXPECT_EQ(child("c").events(), std::vector<std::string>{});
    EXPECT_EQ(child("a").pids().size(), 1u);
    EXPECT_EQ(child("c").pids().size(), 1u);

    kill(supervisor.pid(), SIGTERM);
    EXPECT_EQ(supervisor.waitExit(), 0) << readFile(logPath());
}

TEST_F(SupervisorServiceTest, TellsTheServiceManagerReadyReloadingAndStopping) {
    NotifySocket notify(_root.file("notify"));
    writeFile(configPath(), "[" + instance("a") + "]");
    auto env = environment();
    env["NOTIFY_SOCKET"] = notify.path();
    SupervisorProcess supervisor(arguments(), env, _root.path());

    // Ready only once the start-up launch is done and the port accepts.
    ASSERT_EQ(notify.next(), "READY=1") << readFile(logPath());
    EXPECT_EQ(loggedPrefix("Process (name_id=a) has been spawned (pid="), 1u);
    const unsigned short port = apiPort();
    ASSERT_NE(port, 0);
    EXPECT_NO_THROW(webtest::Connection{port});

    // A reload is over once its apply task has run.
    writeFile(configPath(), "[" + instance("a") + ", " + instance("b") + "]");
    kill(supervisor.pid(), SIGHUP);
    EXPECT_EQ(notify.next(), "RELOADING=1");
    EXPECT_EQ(notify.next(), "READY=1");
    EXPECT_EQ(loggedPrefix("Process (name_id=b) has been spawned (pid="), 1u) << readFile(logPath());

    // One that applies nothing ends as well.
    writeFile(configPath(), "not json");
    kill(supervisor.pid(), SIGHUP);
    EXPECT_EQ(notify.next(), "RELOADING=1");
    EXPECT_EQ(notify.next(), "READY=1");

    kill(supervisor.pid(), SIGTERM);
    EXPECT_EQ(notify.next(), "STOPPING=1");
    EXPECT_EQ(supervisor.waitExit(), 0);
    EXPECT_EQ(notify.next(std::chrono::milliseconds(0)), "");
}

TEST_F(SupervisorServiceTest, NeverReadyWhenTheApiPortIsTaken) {
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string api = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    NotifySocket notify(_root.file("notify"));
    writeFile(configPath(), "[" + instance("a") + "]");
    auto env = environment();
    env["NOTIFY_SOCKET"] = notify.path();
    SupervisorProcess supervisor(arguments(api), env, _root.path());
    EXPECT_EQ(notify.next(), "STATUS=Could not start web server on address " + api);
    EXPECT_TRUE(processAlive(supervisor.pid()));
    kill(supervisor.pid(), SIGTERM);
    EXPECT_EQ(notify.next(), "STOPPING=1");
    EXPECT_EQ(supervisor.waitExit(), 0);
    close(taken);
}

// Under systemd both output descriptors are the journal stream; --syslog would
// put every line there twice, so the supervisor leaves its syslog copy out.
TEST_F(SupervisorServiceTest, SyslogCopyIsLeftOutWhenTheOutputIsTheJournal) {
    const std::string notice = "Log output goes to the journal; syslog copies are left out";
    const std::string output = _root.file("stdout");
    writeFile(output, "");
    struct stat st;
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const struct {
        const char* journalStream;  // null: not under systemd
        bool syslog;
        size_t notices;
    } cases[] = {{stream.c_str(), true, 1}, {stream.c_str(), false, 0}, {nullptr, true, 0}};
    for (const auto& c : cases) {
        auto env = environment();
        if (c.journalStream) {
            env["JOURNAL_STREAM"] = c.journalStream;
        }
        std::vector<std::string> args = {"--dbus-address=" + _bus.address(), "--no-nvml", "-a",
                                         "127.0.0.1:0"};
        if (c.syslog) {
            args.push_back("--syslog");
        }
        writeFile(output, "");  // same file, nothing of the previous run
        SupervisorProcess supervisor(args, env, _root.path(), true);
        ASSERT_TRUE(waitUntil([&] {
            return supervisor.out().find("Starting web server") != std::string::npos;
        })) << supervisor.out();
        kill(supervisor.pid(), SIGTERM);
        EXPECT_EQ(supervisor.waitExit(), 0);
        EXPECT_EQ(LogCapture::countIn(output, notice), c.notices) << supervisor.out();
    }
}

}  // namespace
