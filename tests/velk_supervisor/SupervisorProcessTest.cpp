// The velk_supervisor program end to end: a private bus, real children, a
// temporary state root; start-up, SIGTERM shutdown and start-up failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "PrivateBus.h"
#include "SupervisorTestKit.h"

using namespace svtest;

namespace {

// A supervisor process with its standard output and error in files.
class SupervisorProcess {
public:
    SupervisorProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::string& outputDir)
        : _stdout(outputDir + "/stdout"), _stderr(outputDir + "/stderr") {
        std::vector<std::string> argStorage = args;
        argStorage.insert(argStorage.begin(), VELK_SV_SUPERVISOR_BINARY);
        std::vector<char*> argv;
        for (auto& a : argStorage) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        std::vector<std::string> envStorage;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (!env.count(entry.substr(0, entry.find('=')))) {
                envStorage.push_back(entry);
            }
        }
        for (const auto& item : env) {
            envStorage.push_back(item.first + "=" + item.second);
        }
        std::vector<char*> envp;
        for (auto& e : envStorage) {
            envp.push_back(&e[0]);
        }
        envp.push_back(nullptr);
        _pid = fork();
        if (_pid == 0) {
            int out = open(_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~SupervisorProcess() {
        if (_pid > 0 && !_exited) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }

    pid_t pid() const { return _pid; }
    // The exit status, or -1 when the process did not end in time.
    int waitExit() {
        int status = 0;
        bool ended = waitUntil([&] { return waitpid(_pid, &status, WNOHANG) == _pid; });
        if (!ended) {
            return -1;
        }
        _exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string out() const { return readFile(_stdout); }
    std::string err() const { return readFile(_stderr); }

private:
    std::string _stdout;
    std::string _stderr;
    pid_t _pid = -1;
    bool _exited = false;
};

class SupervisorProcessTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> environment() const {
        return {{"VELK_SV_ROOT_PREFIX", _root.path()},
                {"VELK_SV_TEST_CHILD_DIR", _root.path()},
                {"VELK_SV_PATH_TO_BINARY", VELK_SV_TEST_CHILD_BINARY},
                {"VELK_SV_PRELOAD_LIBRARY", "libc.so.6"}};
    }
    std::string logPath() const { return _root.file("supervisor.log"); }

    TempDir _root;
};

TEST_F(SupervisorProcessTest, StartsEveryInstanceAndStopsThemOnSigterm) {
    PrivateBus bus;
    const std::string config = _root.file("config.json");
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
        ASSERT_TRUE(files.waitForPids(1)) << name << "\n" << supervisor.err() << readFile(logPath());
        pids[name] = files.pids()[0];
        ASSERT_TRUE(waitUntil([&] {
            return LogCapture::countIn(logPath(), "Process (name_id=" + name + ") has been spawned (pid=" +
                                                      std::to_string(pids[name]) + ")") == 1;
        }));
    }
    EXPECT_EQ(supervisor.out(), "Log output will send to \"" + logPath() + "\"\n");
    // The state directories live under the root prefix.
    struct stat st;
    EXPECT_EQ(stat((_root.path() + "/var/lib/qarn").c_str(), &st), 0);
    EXPECT_EQ(stat((_root.path() + "/tmp/qarn/web").c_str(), &st), 0);

    kill(supervisor.pid(), SIGTERM);
    EXPECT_EQ(supervisor.waitExit(), 0) << readFile(logPath());
    for (const auto& name : names) {
        const std::string pid = std::to_string(pids[name]);
        EXPECT_EQ(ChildFiles(_root.path(), name).events(), std::vector<std::string>{"USR1"}) << name;
        EXPECT_EQ(
            LogCapture::countIn(logPath(), "Velk \"" + name + "\" was requested for exit (pid=" + pid + ")"),
            1u);
        EXPECT_EQ(LogCapture::countIn(
                      logPath(), "Child has been exited, status=0 (pid=" + pid + ") (name_id=" + name + ")"),
                  1u);
        EXPECT_FALSE(processAlive(pids[name]));
    }
}

TEST_F(SupervisorProcessTest, StopsCleanlyWithoutConfiguration) {
    PrivateBus bus;
    SupervisorProcess supervisor({"--dbus-address=" + bus.address(), "--no-nvml", "-l" + logPath()},
                                 environment(), _root.path());
    const std::string missing = _root.path() + "/var/lib/qarn/velk_supervisor_config.json";
    ASSERT_TRUE(waitUntil([&] {
        return LogCapture::countIn(logPath(),
                                   "Could not open \"" + missing + "\" : No such file or directory") == 1;
    }));
    kill(supervisor.pid(), SIGINT);
    EXPECT_EQ(supervisor.waitExit(), 0);
}

TEST_F(SupervisorProcessTest, UnreachableBusEndsWithStatusOne) {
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

TEST_F(SupervisorProcessTest, LogAndErrorFileCannotBeOpened) {
    const std::string bad = _root.file("missing-dir/log");
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"-l" + bad}, "Cannot open file \"" + bad + "\" for log output No such file or directory\n"},
        {{"-e", bad}, "Cannot open file \"" + bad + "\" for error output No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SupervisorProcess supervisor(c.args, environment(), _root.path());
        EXPECT_EQ(supervisor.waitExit(), 1);
        EXPECT_EQ(supervisor.err(), c.expected);
    }
}

}  // namespace
