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

#include <map>
#include <regex>

#include "PrivateBus.h"
#include "SupervisorProcess.h"
#include "SupervisorTestKit.h"
#include "WebTestClient.h"

using namespace svtest;

namespace {

// A loopback socket bound to a port the system picked; listening when asked.
class LoopbackPort {
public:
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
            listen(_fd, 1);
        } else {
            close(_fd);  // free again for the supervisor
            _fd = -1;
        }
    }
    ~LoopbackPort() {
        if (_fd >= 0) {
            close(_fd);
        }
    }
    unsigned short port() const { return _port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(_port); }

private:
    int _fd = -1;
    unsigned short _port = 0;
};

std::string body(const std::string& answer) {
    size_t head = answer.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : answer.substr(head + 4);
}

Json::Value parse(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
    return value;
}

class WebSupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(VELK_SV_STANDIN_BINARY, X_OK) != 0) {
            GTEST_SKIP() << "the stand-in is not built";
        }
        writeFile(
            configPath(),
            "[{\"velk_name_id\": \"talker\", \"velk_config\": {\"standin\": {\"statistics\": "
            "{\"fps\": 25, \"outputs\": [1, 2]}}}},"
            " {\"velk_name_id\": \"silent\", \"velk_config\": {\"standin\": {\"stay_off_bus\": true}}}]");
    }

    std::string configPath() const { return _root.file("config.json"); }
    std::string logPath() const { return _root.file("supervisor.log"); }

    std::unique_ptr<SupervisorProcess> startSupervisor(const std::string& listenAddress) {
        std::map<std::string, std::string> env = {{"VELK_SV_ROOT_PREFIX", _root.path()},
                                                  {"VELK_SV_PATH_TO_BINARY", VELK_SV_STANDIN_BINARY},
                                                  {"VELK_SV_PRELOAD_LIBRARY", "libc.so.6"},
                                                  {"VELK_STANDIN_REPORT_DIR", _root.path()},
                                                  {"VELK_SV_DEFAULT_PASSWORD", "not-the-default"},
                                                  {"LD_LIBRARY_PATH", VELK_SV_SOFTNV_DIR},
                                                  {"QARN_SOFT_NVML_DEVICES", "2"}};
        return std::make_unique<SupervisorProcess>(
            std::vector<std::string>{"--dbus-address=" + _bus.address(), "-a", listenAddress, "-c",
                                     configPath(), "-l" + logPath()},
            env, _root.path());
    }

    bool waitForLog(const std::string& message, size_t count = 1) {
        return waitUntil([&] { return LogCapture::countIn(logPath(), message) >= count; });
    }
    size_t countStarting(const std::string& prefix) {
        size_t n = 0;
        for (const auto& m : LogCapture::messagesOf(logPath())) {
            n += m.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    std::string request(unsigned short port, const std::string& bytes) {
        webtest::Connection connection(port);
        connection.send(bytes);
        return connection.readAnswer();
    }

    std::string login(unsigned short port, const std::string& password) {
        std::string answer =
            request(port, webtest::post("/", "data%5Buser%5D=admin&data%5Bpassword%5D=" + password));
        std::smatch match;
        return std::regex_search(answer, match, std::regex("Set-Cookie: token=([0-9a-f]{32}); path=/;"))
                   ? match[1].str()
                   : std::string();
    }

    TempDir _root;
    PrivateBus _bus;
};

TEST_F(WebSupervisorTest, ServesStatisticsOfInstancesAndGpusAfterTheLaunch) {
    LoopbackPort port(false);
    auto supervisor = startSupervisor(port.address());
    ASSERT_TRUE(waitForLog("Starting web server on address " + port.address())) << readFile(logPath());
    // The listener starts only after the start-up launch.
    bool spawnedFirst = false;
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
    ASSERT_TRUE(waitUntil([&] {
        document = parse(body(request(port.port(), webtest::get("/stat.json"))));
        return document["instances"][1]["velk_stats"].isObject();
    })) << document;
    ASSERT_EQ(document["instances"].size(), 2u) << document;
    const Json::Value& silent = document["instances"][0];
    EXPECT_EQ(silent["velk_name_id"], "silent");
    ASSERT_TRUE(silent["velk_stats"].isString());
    EXPECT_EQ(silent["velk_stats"].asString().rfind("ERROR: ", 0), 0u) << silent;
    EXPECT_EQ(document["instances"][1]["velk_name_id"], "talker");
    EXPECT_EQ(document["instances"][1]["velk_stats"], parse("{\"fps\": 25, \"outputs\": [1, 2]}"));
    EXPECT_GE(countStarting("Error while getting statistics, "), 1u);
    ASSERT_EQ(document["hardware"].size(), 2u) << document;
    EXPECT_TRUE(document["platform"].isObject());

    // The default account's password came from the setting, not the built-in one.
    EXPECT_EQ(login(port.port(), "plumo"), "");
    const std::string token = login(port.port(), "not-the-default");
    ASSERT_FALSE(token.empty());
    Json::Value launch =
        parse(body(request(port.port(), webtest::get("/?mode=launchStatus", "token=" + token))));
    EXPECT_TRUE(launch["response"]["talker"].isInt()) << launch;
    EXPECT_TRUE(launch["response"]["silent"].isInt()) << launch;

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
        token = login(port.port(), "not-the-default");
        ASSERT_FALSE(token.empty());
        kill(supervisor->pid(), SIGTERM);
        ASSERT_EQ(supervisor->waitExit(), 0);
    }
    auto supervisor = startSupervisor(port.address());
    ASSERT_TRUE(waitForLog("Starting web server on address " + port.address(), 2)) << readFile(logPath());
    std::string answer = request(port.port(), webtest::get("/?mode=getIdentity", "token=" + token));
    EXPECT_EQ(answer, webtest::jsonAnswer(200, webtest::envelopeText(200, "", true)));
    kill(supervisor->pid(), SIGTERM);
    EXPECT_EQ(supervisor->waitExit(), 0);
}

// An address in use costs only the listener: instances still run, and the
// supervisor still stops cleanly.
TEST_F(WebSupervisorTest, AddressInUseLeavesTheSupervisorRunning) {
    LoopbackPort taken(true);
    auto supervisor = startSupervisor(taken.address());
    ASSERT_TRUE(waitForLog("Could not start web server on address " + taken.address() +
                           ", reason: Address already in use"))
        << readFile(logPath());
    EXPECT_TRUE(
        waitUntil([&] { return countStarting("Process (name_id=silent) has been spawned (pid=") == 1; }));
    EXPECT_TRUE(processAlive(supervisor->pid()));
    kill(supervisor->pid(), SIGTERM);
    EXPECT_EQ(supervisor->waitExit(), 0) << readFile(logPath());
}

}  // namespace
