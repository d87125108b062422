// What packaging/ installs: the system-bus policy (a dbus-daemon with the
// system bus's default rules and our file), the systemd unit, the manual page
// and a pkg-config file that works under any install prefix.
#include <gtest/gtest.h>
#include <qarn/QarnJson.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>

#include "BuildVersion.h"
#include "StatePaths.h"
#include "SupervisorCommandLine.h"
#include "SupervisorTestKit.h"
#include "auth/Security.h"
#include "web/ForwardedFor.h"
#include "web/HostCheck.h"

using namespace svtest;

namespace {

// Runs a shell command; returns its standard output and error, and its exit
// status in `status` when given.
std::string run(const std::string& command, int* status = nullptr) {
    // "2>&1" merges standard error into the captured text. Reading stops at end of file or on a
    // read error.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    // pclose returns a wait status. Only a normal exit becomes its exit code; a signal, a failed
    // popen or a pclose error gives -1.
    int result = pipe ? pclose(pipe) : -1;
    if (status) {
        *status = result >= 0 && WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }
    return out;
}

// The shell's `command -v` exits 0 only when the name resolves to a command.
bool haveCommand(const std::string& name) {
    int status = -1;
    run("command -v " + name, &status);
    return status == 0;
}

// The macro is a string literal, so adjacent-literal concatenation builds these paths at compile
// time.
const std::string kUnit = VELK_SV_PACKAGING_DIR "/velk-supervisor.service";
const std::string kManPage = VELK_SV_PACKAGING_DIR "/velk_supervisor.8";

// Runs a private dbus-daemon whose default policy denies owning names and sending method calls, so
// the included packaging file alone decides what may reach the supervisor's names. The destructor
// sends SIGTERM and reaps the daemon.
class SystemLikeBus {
public:
    explicit SystemLikeBus(const TempDir& dir) {
        chmod(dir.path().c_str(), 0755);  // other users reach the socket
        const std::string config = dir.file("bus.conf");
        // Any user may connect. Replies pass only for requested calls, and calls to the bus driver
        // stay allowed so RequestName can be tried.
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
        // The child sends standard output to bus.address, where --print-address=1 writes the
        // address, and standard error to bus.log. It exits with 127 if the exec fails.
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
        // Waits for a complete line, since the daemon may still be writing the address, and keeps
        // only the text before the feed. If nothing arrives, the address stays empty and the
        // test's assertion fails.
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

// Root is needed to request names both as root and, through setpriv, as uid and gid 65534. A
// RequestName reply of "uint32 1" means the name was granted.
TEST(PackagingTest, OnlyRootOwnsAndCallsTheSupervisorNames) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as root and as another user";
    }
    TempDir dir;
    SystemLikeBus bus(dir);
    ASSERT_FALSE(bus.address().empty());
    // The address is single-quoted for the shell. --print-reply makes dbus-send print either
    // "method return" or the error name.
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
    // The child points the state root at the temporary directory and sends both output streams to
    // supervisor.log, which is shown if the exit status check fails.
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
    // A call succeeds only once the supervisor has taken its name, so this doubles as the wait for
    // startup.
    EXPECT_TRUE(waitUntil([&] { return run(send + call).compare(0, 13, "method return") == 0; }));
    std::string asRoot = run(send + call);
    EXPECT_EQ(asRoot.find("Error"), std::string::npos) << asRoot;
    EXPECT_NE(run(asNobody + send + call).find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos);
    // SIGTERM must end the supervisor with exit status 0.
    kill(supervisor, SIGTERM);
    int status = 0;
    waitpid(supervisor, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir.file("supervisor.log"));
}

// A program built with the flags pkg-config gives for an install into a
// prefix other than the configured one finds the headers and the library.
TEST(PackagingTest, PkgConfigWorksUnderAnyInstallPrefix) {
    // Both components are installed into a prefix that contains a blank and differs from the
    // configured one, to check that the installed .pc file still gives working paths.
    TempDir dir;
    const std::string prefix = dir.file("some where/usr");
    for (const char* part : {"/src/utils", "/packaging"}) {
        int status = -1;
        std::string out = run(std::string("'" VELK_SV_CMAKE_COMMAND "' --install '" VELK_SV_BUILD_DIR) +
                                  part + "' --prefix '" + prefix + "'",
                              &status);
        ASSERT_EQ(status, 0) << out;
    }
    int status = -1;
    std::string pcDir = run("dirname \"$(find '" + prefix + "' -name qarnutils.pc)\"", &status);
    ASSERT_EQ(status, 0) << pcDir;
    // Only the first line of find's output is kept.
    pcDir = pcDir.substr(0, pcDir.find('\n'));
    const std::string pkgConfig = "PKG_CONFIG_PATH='" + pcDir + "' pkg-config ";
    const std::string flags = run(pkgConfig + "--cflags --libs qarnutils", &status);
    ASSERT_EQ(status, 0) << flags;
    std::string libdir = run(pkgConfig + "--variable=libdir qarnutils");
    libdir = std::regex_replace(libdir.substr(0, libdir.find('\n')), std::regex(R"(\\ )"), " ");

    const std::string source = dir.file("program.cpp");
    writeFile(source,
              "#include <qarn/QarnJson.h>\n"
              "#include <cstdio>\n"
              "int main() {\n"
              "    Json::Value list(Json::arrayValue);\n"
              "    list.append(1);\n"
              "    std::printf(\"%s\\n\", qarnGetMd5String(list).c_str());\n"
              "}\n");
    const std::string program = dir.file("program");
    // pkg-config quotes nothing: the flags name the prefix with its blank escaped.
    std::string out = run("'" VELK_SV_CXX_COMPILER "' -std=c++17 -o '" + program + "' '" + source + "' " +
                              flags.substr(0, flags.find('\n')),
                          &status);
    ASSERT_EQ(status, 0) << flags << out;
    Json::Value list(Json::arrayValue);
    list.append(1);
    // The program's printed digest of [1] must equal the digest computed here with the same
    // library call, which shows that the installed headers and library compile, link and run.
    EXPECT_EQ(run("LD_LIBRARY_PATH='" + libdir + "' '" + program + "'", &status),
              qarnGetMd5String(list) + "\n");
    EXPECT_EQ(status, 0);
}

TEST(PackagingTest, UnitVerifiesAndStaysHardened) {
    if (!haveCommand("systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    // The unit as installed, with its program where this build has it.
    TempDir dir;
    // Checks that ExecStart uses the install path, then swaps the first occurrence for this
    // build's binary so that verify sees an existing executable.
    std::string unit = readFile(kUnit);
    const std::string installed = "/usr/sbin/velk_supervisor";
    ASSERT_NE(unit.find("ExecStart=" + installed + " "), std::string::npos);
    unit.replace(unit.find(installed), installed.size(), VELK_SV_SUPERVISOR_BINARY);
    const std::string copy = dir.file("velk-supervisor.service");
    writeFile(copy, unit);
    int status = -1;
    // --man=no skips checks of documentation references. Any output at all fails, not just a
    // nonzero status.
    std::string out = run("systemd-analyze verify --man=no '" + copy + "'", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "");

    out = run("systemd-analyze security --offline=true --no-pager '" + copy + "'", &status);
    std::smatch match;
    // If offline rating is unsupported, the regex finds no score and the test is skipped rather
    // than failed. Otherwise the exposure score must be at most 5.0.
    if (!std::regex_search(out, match,
                           std::regex("Overall exposure level for velk-supervisor.service: ([0-9.]+)"))) {
        GTEST_SKIP() << "systemd-analyze cannot rate a unit file offline here: " << out;
    }
    EXPECT_LE(std::stod(match[1]), 5.0) << out;
}

TEST(PackagingTest, ManualPageNamesEveryOptionAndSetting) {
    const std::string page = readFile(kManPage);
    ASSERT_FALSE(page.empty());
    // Every long option of the usage text, as the page writes it.
    std::set<std::string> options;
    // Gathers every --long-option name from the usage text. Requiring that one known option is
    // among them guards against the regex collecting nothing useful.
    const std::string usage = supervisorUsageText();
    std::regex longOption("--([a-z-]+)");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), longOption); it != std::sregex_iterator();
         ++it) {
        options.insert((*it)[1]);
    }
    ASSERT_EQ(options.count("nvidia-pci-bus-id"), 1u) << usage;
    for (const auto& option : options) {
        // Man markup writes hyphens as \-, so "--no-nvml" is searched for as "\-\-no\-nvml".
        std::string escaped = std::regex_replace(option, std::regex("-"), "\\-");
        EXPECT_NE(page.find("\\-\\-" + escaped), std::string::npos) << option;
    }
    for (const std::string& variable :
         {std::string("VELK_SV_PATH_TO_BINARY"), std::string("VELK_SV_PRELOAD_LIBRARY"),
          std::string(Security::kDefaultPasswordVariable), std::string(StatePaths::kRootPrefixVariable),
          std::string(HostCheck::kAllowedHostsVariable), std::string(ForwardedFor::kTrustedProxiesVariable),
          std::string("NOTIFY_SOCKET")}) {
        // Each variable must be a bold .B line of its own.
        EXPECT_NE(page.find(".B " + variable + "\n"), std::string::npos) << variable;
    }
    // The release "-v" answers.
    EXPECT_EQ(page.substr(0, page.find('\n', page.find(".TH"))),
              std::string("'\\\" t\n.TH VELK_SUPERVISOR 8 \"\" \"velk ") + BuildVersion::kVersionText +
                  "\" \"System Administration\"");
    for (const char* section :
         {"SYNOPSIS", "OPTIONS", "ENVIRONMENT", "\"INSTANCE NAMES\"", "\"RESTART POLICY\"",
          "\"MEMORY WATCHDOG\"", "FILES", "SIGNALS", "\"EXIT STATUS\"", "EXAMPLE"}) {
        // Section names that contain blanks appear quoted after .SH.
        EXPECT_NE(page.find(std::string(".SH ") + section + "\n"), std::string::npos) << section;
    }
    if (!haveCommand("groff")) {
        GTEST_SKIP() << "groff is not installed; the page's markup is not checked";
    }
    int status = -1;
    // -ww turns on all warnings and -z discards the rendered output, so any text left is a
    // warning. LC_ALL fixes the locale that groff runs under.
    std::string warnings = run("LC_ALL=C.UTF-8 groff -man -t -Tutf8 -ww -z '" + kManPage + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(warnings, "");
}

// Source positions move with every change; the documents quote none.
TEST(PackagingTest, ReadmeQuotesNoSourceLineNumbers) {
    // The README sits one directory above the packaging directory.
    const std::string readme = readFile(VELK_SV_PACKAGING_DIR "/../README.md");
    ASSERT_FALSE(readme.empty());
    std::smatch match;
    // The pattern matches a file and line reference such as "Main.cpp:12"; the first match found
    // is printed on failure.
    EXPECT_FALSE(std::regex_search(readme, match, std::regex(R"([A-Za-z0-9_]+\.(cpp|h|cu):[0-9]+)")))
        << match.str();
}

}  // namespace
