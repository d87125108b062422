// Command-line parsing: values, defaults, conversions; and the program's own
// usage, version and failure texts.
#include "SupervisorCommandLine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "SupervisorTestKit.h"

using namespace svtest;

namespace {

// Result of one in-process parse: the status returned by parseSupervisorCommandLine, the filled
// command line, and whatever the parser wrote to its two streams.
struct Parsed {
    int status;
    SupervisorCommandLine commandLine;
    std::string out;
    std::string err;
};

// Prepends the program name as argv[0] and passes pointers into the strings of args, which stays
// alive for the whole call; the list ends with a null pointer, as argv does. The streams are fresh
// string streams, so out and err hold only this parse's text.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "velk_supervisor");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    Parsed p;
    std::ostringstream out, err;
    opterr = 0;  // keep getopt's own diagnostics out of the test output
    p.status =
        parseSupervisorCommandLine(static_cast<int>(args.size()), argv.data(), p.commandLine, out, err);
    // Restores the global default so the change does not outlast this parse.
    opterr = 1;
    p.out = out.str();
    p.err = err.str();
    return p;
}

// Runs the real program; returns its exit status with its output.
int runProgram(const std::string& args, std::string& out, std::string& err, const TempDir& dir) {
    // The arguments go unquoted through the shell, so they split on spaces, and both streams are
    // redirected into files in dir that are read back after the run.
    std::string command = std::string(VELK_SV_SUPERVISOR_BINARY) + " " + args + " >" + dir.file("out") +
                          " 2>" + dir.file("err");
    int status = system(command.c_str());
    out = readFile(dir.file("out"));
    err = readFile(dir.file("err"));
    // system returns a wait status: a normal exit yields its exit code, while death by a signal
    // yields -1, which no expectation here matches.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Exact usage text the program prints: on stdout for -h and --help, and after getopt's diagnostic
// on stderr for a rejected option.
const char* const kUsage =
    "Usage: velk_supervisor [OPTIONS]\n"
    "Available options:\n"
    "  -h | --help     This message\n"
    "  -v | --version     Print version\n"
    "  -a | --listen-address <VALUE>     REST API server listening address (default: \"0.0.0.0:10000\")\n"
    "  --web-server     Enable listening 0.0.0.0:80 for REST API (Legacy support)\n"
    "  --pid-file <PATH>     PID file location\n"
    "  -c | --config-file <PATH>     Config file location (default: "
    "\"/var/lib/qarn/velk_supervisor_config.json\")\n"
    "  --force-restart     Allow forceable restart velk process\n"
    "  -l | --log-file [PATH]     Enable output log file (default: \"/tmp/velk_supervisor.log.out\" if PATH "
    "not "
    "specified or standart output)\n"
    "  -e | --error-file <PATH>     Write output error file (default: <log-file> if it is specified or "
    "standart "
    "error)\n"
    "  --dbus-address <system|session|VALUE>     Use Dbus connection (\"session\" by default)\n"
    "  -d | --daemonize     Start daemon process\n"
    "  --config-name     Config name for velk process (default \"transcoder\")\n"
    "  --no-nvml     Starting without Nvidia Management Workstation\n"
    "  --nvidia-pci-bus-id     PCI Bus id for Nvidia device, format <domain>:<bus>:<device>[.function] or "
    "<bus>:<device>:<function>\n"
    "  --nvidia-balancing     Enable Nvidia device balancing to all velk processes\n"
    "  --max-rss-memory <VALUE>     Maximum value of resident set size in bytes for Velk instance\n"
    "  --soft-memory-limit <VALUE>     Set soft limit of virtual memory in bytes. Equal <hard-memory-limit> "
    "as "
    "default if it is set\n"
    "  --hard-memory-limit <VALUE>     Set hard limit of virtual memory in bytes. Equal <soft-memory-limit> "
    "as "
    "default if it is set\n"
    "  --shots-load-count <VALUE>     Count to try to complete a launch of Velk instance while video "
    "balancing "
    "used (default: 5)\n"
    "  --syslog     Enable syslog\n";

TEST(SupervisorProgramTest, HelpVersionAndFailures) {
    TempDir dir;
    std::string out, err;
    EXPECT_EQ(runProgram("-h", out, err, dir), 0);
    EXPECT_EQ(out, kUsage);
    EXPECT_EQ(err, "");
    EXPECT_EQ(runProgram("--help", out, err, dir), 0);
    EXPECT_EQ(out, kUsage);

    // The version leaves the PID and log files alone.
    const std::string pidFile = dir.file("pid"), logFile = dir.file("log");
    // -l takes its path attached with no space; -v given last still prints the version, and the
    // checks below expect neither the PID file nor the log file to exist afterwards.
    EXPECT_EQ(runProgram("--pid-file " + pidFile + " -l" + logFile + " -v", out, err, dir), 0);
    EXPECT_EQ(out, "4.3.4 Build: 1865\n");
    EXPECT_EQ(access(pidFile.c_str(), F_OK), -1);
    EXPECT_EQ(access(logFile.c_str(), F_OK), -1);

    // Numeric options that fail conversion: zero is refused for the byte limit and the shot count,
    // as are non-digits, each with exit status 1 and nothing on stdout.
    struct Case {
        const char* args;
        const char* err;
    } numbers[] = {
        {"--max-rss-memory 0", "Bad convert value \"0\" to number\n"},
        {"--soft-memory-limit=abc", "Bad convert value \"abc\" to number\n"},
        {"--shots-load-count 0", "Bad convert value \"0\" to number\n"},
    };
    for (const auto& c : numbers) {
        EXPECT_EQ(runProgram(c.args, out, err, dir), 1) << c.args;
        EXPECT_EQ(err, c.err) << c.args;
        EXPECT_EQ(out, "");
    }

    // getopt's diagnostic, then the usage text.
    EXPECT_EQ(runProgram("--bogus", out, err, dir), 1);
    // getopt prefixes its message with argv[0], which here is the binary path exactly as given on
    // the command line.
    EXPECT_EQ(err, std::string(VELK_SV_SUPERVISOR_BINARY) + ": unrecognized option '--bogus'\n" + kUsage);
    // --config-name as the last word has no value to take, so getopt reports the missing argument.
    EXPECT_EQ(runProgram("--config-name", out, err, dir), 1);
    EXPECT_EQ(err, std::string(VELK_SV_SUPERVISOR_BINARY) +
                       ": option '--config-name' requires an argument\n" + kUsage);
}

TEST(SupervisorCommandLineTest, Defaults) {
    // With no options the parse returns -1, as every accepted command line below does, while a
    // conversion failure returns 1.
    Parsed p = parse({});
    EXPECT_EQ(p.status, -1);
    const SupervisorOptions& o = p.commandLine.options;
    EXPECT_EQ(o.dbusAddress, "session");
    EXPECT_FALSE(o.forceRestart);
    EXPECT_FALSE(o.syslog);
    EXPECT_EQ(o.errorFile, "");
    EXPECT_EQ(o.logFile, "");
    EXPECT_EQ(o.configName, "transcoder");
    EXPECT_EQ(o.nvidiaPciBusId, "");
    EXPECT_FALSE(o.nvidiaBalancing);
    // The three memory limits are unset rather than zero; the conversion test dereferences them
    // once they are given.
    EXPECT_FALSE(o.softMemoryLimit);
    EXPECT_FALSE(o.hardMemoryLimit);
    EXPECT_FALSE(o.maxRssMemory);
    // Of the four numeric options only the shot count has a value by default, 5, matching the
    // usage text.
    EXPECT_EQ(o.shotsLoadCount, 5u);
    EXPECT_EQ(p.commandLine.listenAddress, "0.0.0.0:10000");
    EXPECT_EQ(p.commandLine.pidFilePath, "");
    EXPECT_FALSE(p.commandLine.daemonize);
    EXPECT_FALSE(p.commandLine.legacyWebServer);
    EXPECT_FALSE(p.commandLine.noNvml);
}

// -l takes an optional argument, which getopt accepts only when attached: after a space the path
// is a separate operand and the default log path is used instead.
TEST(SupervisorCommandLineTest, LogFileWithAndWithoutAttachedValue) {
    struct Case {
        std::vector<std::string> args;
        const char* logFile;
    } cases[] = {
        {{"-l"}, "/tmp/velk_supervisor.log.out"},
        {{"-l", "/x/log"}, "/tmp/velk_supervisor.log.out"},  // a stray operand, ignored
        {{"-l/x/log"}, "/x/log"},
        {{"--log-file"}, "/tmp/velk_supervisor.log.out"},
        {{"--log-file", "/x/log"}, "/tmp/velk_supervisor.log.out"},
        {{"--log-file=/x/log"}, "/x/log"},
        {{"--log-file=  /x/log \t"}, "/x/log"},
    };
    // Spaces and tabs around an attached path are trimmed, as the last case shows.
    for (const auto& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, -1);
        EXPECT_EQ(p.commandLine.options.logFile, c.logFile) << c.args.back();
    }
}

TEST(SupervisorCommandLineTest, ValuesAndTrimming) {
    // Paths and the listen address lose surrounding spaces and tabs, while --config-name keeps its
    // value unchanged; --frp-relay-port, absent from the usage text, is accepted as well, since
    // the status must stay -1.
    Parsed p = parse({"-a",
                      " 127.0.0.1:8080 ",
                      "-c",
                      "\t/etc/c.json",
                      "--pid-file",
                      " /run/p.pid",
                      "-e",
                      "/e ",
                      "-d",
                      "--web-server",
                      "--no-nvml",
                      "--config-name",
                      " tv ",
                      "--dbus-address",
                      "system",
                      "--nvidia-pci-bus-id",
                      "0000:01:00.0",
                      "--nvidia-balancing",
                      "--force-restart",
                      "--frp-relay-port",
                      "7000"});
    // The parser's stderr text is shown if the parse does not succeed.
    ASSERT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(p.commandLine.listenAddress, "127.0.0.1:8080");
    EXPECT_EQ(p.commandLine.configFilePath, "/etc/c.json");
    EXPECT_EQ(p.commandLine.pidFilePath, "/run/p.pid");
    EXPECT_EQ(p.commandLine.options.errorFile, "/e");
    EXPECT_TRUE(p.commandLine.daemonize);
    EXPECT_TRUE(p.commandLine.legacyWebServer);
    EXPECT_TRUE(p.commandLine.noNvml);
    EXPECT_EQ(p.commandLine.options.configName, " tv ");  // not a path: taken unchanged
    EXPECT_EQ(p.commandLine.options.dbusAddress, "system");
    EXPECT_EQ(p.commandLine.options.nvidiaPciBusId, "0000:01:00.0");
    EXPECT_TRUE(p.commandLine.options.nvidiaBalancing);
    EXPECT_TRUE(p.commandLine.options.forceRestart);

    // Long options also accept their value after an equals sign.
    EXPECT_EQ(parse({"--listen-address=0.0.0.0:9"}).commandLine.listenAddress, "0.0.0.0:9");
}

TEST(SupervisorCommandLineTest, NumericConversion) {
    // 12abc keeps its leading digits, giving 12, and -5 wraps modulo 2^64 to 18446744073709551616
    // - 5 = 18446744073709551611.
    Parsed p = parse({"--hard-memory-limit", "12abc", "--soft-memory-limit=-5", "--max-rss-memory", "1000000",
                      "--shots-load-count", "7"});
    ASSERT_EQ(p.status, -1);
    EXPECT_EQ(*p.commandLine.options.hardMemoryLimit, 12u);
    EXPECT_EQ(*p.commandLine.options.softMemoryLimit, 18446744073709551611ull);
    EXPECT_EQ(*p.commandLine.options.maxRssMemory, 1000000u);
    EXPECT_EQ(p.commandLine.options.shotsLoadCount, 7u);

    // A value with no leading digit fails: status 1, and the value appears quoted in the message.
    Parsed bad = parse({"--hard-memory-limit", "x12"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Bad convert value \"x12\" to number\n");
}

}  // namespace
