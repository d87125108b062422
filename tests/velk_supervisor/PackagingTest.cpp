// The system-bus policy of packaging/: a dbus-daemon with the system bus's
// default rules and our file; root may own and call the supervisor's names,
// any other user may do neither.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "SupervisorTestKit.h"

using namespace svtest;

namespace {

// Runs a shell command; returns its standard output and error.
std::string run(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    if (pipe) {
        pclose(pipe);
    }
    return out;
}

class SystemLikeBus {
public:
    explicit SystemLikeBus(const TempDir& dir) {
        chmod(dir.path().c_str(), 0755);  // other users reach the socket
        const std::string config = dir.file("bus.conf");
        writeFile(config,
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n"
                  "  <type>velk-test</type>\n"
                  "  <listen>unix:path=" +
                      dir.file("bus") +
                      "</listen>\n"
                      "  <auth>EXTERNAL</auth>\n"
                      "  <policy context=\"default\">\n"
                      "    <allow user=\"*\"/>\n"
                      "    <deny own=\"*\"/>\n"
                      "    <deny send_type=\"method_call\"/>\n"
                      "    <allow send_type=\"signal\"/>\n"
                      "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
                      "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
                      "    <allow receive_type=\"method_call\"/>\n"
                      "    <allow receive_type=\"method_return\"/>\n"
                      "    <allow receive_type=\"error\"/>\n"
                      "    <allow receive_type=\"signal\"/>\n"
                      "    <allow send_destination=\"org.freedesktop.DBus\" "
                      "send_interface=\"org.freedesktop.DBus\"/>\n"
                      "  </policy>\n"
                      "  <include>" VELK_SV_PACKAGING_DIR
                      "/com.qarn.velk.conf</include>\n"
                      "</busconfig>\n");
        _pid = fork();
        if (_pid == 0) {
            int out = open(dir.file("bus.address").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(dir.file("bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(), "--nofork",
                   "--nopidfile", "--print-address=1", static_cast<char*>(nullptr));
            _exit(127);
        }
        waitUntil([&] { return readFile(dir.file("bus.address")).find('\n') != std::string::npos; });
        _address = readFile(dir.file("bus.address"));
        _address = _address.substr(0, _address.find('\n'));
    }
    ~SystemLikeBus() {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }
    const std::string& address() const { return _address; }

private:
    pid_t _pid;
    std::string _address;
};

TEST(PackagingTest, OnlyRootOwnsAndCallsTheSupervisorNames) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as root and as another user";
    }
    TempDir dir;
    SystemLikeBus bus(dir);
    ASSERT_FALSE(bus.address().empty());
    const std::string send = "dbus-send --bus='" + bus.address() + "' --print-reply ";
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string requestName =
        "--dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.RequestName string:";

    for (const char* name : {"com.qarn.velk.Supervisor", "com.qarn.velk.Core.tv1"}) {
        EXPECT_NE(run(send + requestName + name + " uint32:0").find("uint32 1"), std::string::npos) << name;
        EXPECT_NE(run(asNobody + send + requestName + name + " uint32:0")
                      .find("org.freedesktop.DBus.Error.AccessDenied"),
                  std::string::npos)
            << name;
    }

    // A root-owned supervisor: root may call it, nobody may not.
    pid_t supervisor = fork();
    if (supervisor == 0) {
        setenv("VELK_SV_ROOT_PREFIX", dir.path().c_str(), 1);
        int log = open(dir.file("supervisor.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, 1);
        dup2(log, 2);
        execl(VELK_SV_SUPERVISOR_BINARY, VELK_SV_SUPERVISOR_BINARY,
              ("--dbus-address=" + bus.address()).c_str(), "--no-nvml", static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string call =
        "--dest=com.qarn.velk.Supervisor /com/qarn/velk/Supervisor "
        "com.qarn.velk.Supervisor.getJsonVelkConfig "
        "string:tv1";
    EXPECT_TRUE(waitUntil([&] { return run(send + call).compare(0, 13, "method return") == 0; }));
    std::string asRoot = run(send + call);
    EXPECT_EQ(asRoot.find("Error"), std::string::npos) << asRoot;
    EXPECT_NE(run(asNobody + send + call).find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos);
    kill(supervisor, SIGTERM);
    int status = 0;
    waitpid(supervisor, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir.file("supervisor.log"));
}

}  // namespace
