// The real velk_supervisor program where its mechanisms meet the machine: a
// name that comes back while its process is still ending, processes that
// cannot be created, and a bus daemon that stops answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "LiveSupervisor.h"

using namespace svtest;

namespace {

typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts, until destroyed, the most processes that ran one instance at once.
class ProcessCounter {
public:
    ProcessCounter(const LiveSupervisor& supervisor, const std::string& name)
        : _thread([this, &supervisor, name] {
              while (!_stop) {
                  const size_t n = supervisor.instancePids(name).size();
                  _most = std::max(_most.load(), n);
                  // A scan reads every process's status: left unpaced it takes a
                  // core from the supervisor on a loaded machine. A second
                  // process would live until the test ends the first one, far
                  // longer than this.
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~ProcessCounter() { stop(); }
    size_t stop() {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
        return _most;
    }

private:
    std::atomic<bool> _stop{false};
    std::atomic<size_t> _most{0};
    std::thread _thread;
};

}  // namespace

// A name removed and added again, and a changed single-object document, while
// the instance's process ignores its exit request: no second process starts
// until the first is gone, and the new one counts as a planned restart.
TEST(SupervisorResilienceTest, OneProcessPerNameWhileTheOldOneIsStillEnding) {
    const struct {
        const char* what;
        const char* name;
        const char* config;
        std::vector<const char*> saves;
        const char* asked;  // the log line of the exit request, before its pid
    } cases[] = {
        {"removed and re-added",
         "a",
         R"([{"velk_name_id": "a", "velk_config": {}}])",
         {"[]", R"([{"velk_name_id": "a", "velk_config": {}}])"},
         "Process (name_id=a) has been requested for exit"},
        {"single object changed",
         "transcoder",
         R"({"input": 1})",
         {R"({"input": 2})"},
         "Process has been requested for reconfigure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveSupervisor supervisor(c.config, {{"VELK_SV_PATH_TO_BINARY", VELK_SV_TEST_CHILD_BINARY}});
        supervisor.child(c.name).setAction("ignore");
        ASSERT_TRUE(supervisor.ready()) << supervisor.log();
        ASSERT_TRUE(waitUntil([&] { return supervisor.child(c.name).events().size() == 1; }));
        const pid_t first = supervisor.child(c.name).pids().at(0);
        {
            ProcessCounter counter(supervisor, c.name);
            for (const char* save : c.saves) {
                supervisor.save(save);
            }
            ASSERT_TRUE(supervisor.waitForLog(std::string(c.asked) + " (pid=" + std::to_string(first) + ")"))
                << supervisor.log();
            EXPECT_EQ(supervisor.statusOf(c.name)["state"], "stopping") << supervisor.status();
            EXPECT_EQ(supervisor.instancePids(c.name), std::vector<pid_t>{first});
            kill(first, SIGKILL);
            ASSERT_TRUE(supervisor.child(c.name).waitForPids(2)) << supervisor.log();
            ASSERT_TRUE(waitUntil([&] { return supervisor.statusOf(c.name)["pid"].asInt() > 0; }));
            EXPECT_EQ(counter.stop(), 1u) << supervisor.log();
        }
        const pid_t second = supervisor.child(c.name).pids().at(1);
        EXPECT_EQ(supervisor.instancePids(c.name), std::vector<pid_t>{second});
        const Json::Value status = supervisor.statusOf(c.name);
        EXPECT_EQ(status["pid"], second) << status;
        EXPECT_EQ(status["planned_restarts"], 1) << status;
        EXPECT_EQ(status["unplanned_restarts"], 0) << status;
        EXPECT_EQ(supervisor.log().find("has been spawned (pid=" + std::to_string(second)),
                  std::string::npos);
        kill(supervisor.process().pid(), SIGTERM);
        EXPECT_EQ(supervisor.process().waitExit(), 0);
    }
}

namespace {

// A task-limited control group (cgroup v1 "pids" or v2 with the pids
// controller) for the supervisor, when this machine lets the test make one.
class TaskLimitGroup {
public:
    TaskLimitGroup() {
        const std::string name = "/velk-sv-test-" + std::to_string(getpid());
        if (access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0) {
            _parent = "/sys/fs/cgroup/pids";
        } else if (readFile("/sys/fs/cgroup/cgroup.subtree_control").find("pids") != std::string::npos) {
            _parent = "/sys/fs/cgroup";
        }
        if (!_parent.empty() && mkdir((_parent + name).c_str(), 0755) == 0) {
            _path = _parent + name;
        }
    }
    ~TaskLimitGroup() {
        if (_path.empty()) {
            return;
        }
        write("pids.max", "max");
        for (const std::string& pid : readLines(_path + "/cgroup.procs")) {
            std::ofstream(_parent + "/cgroup.procs") << pid << std::endl;
        }
        rmdir(_path.c_str());
    }
    bool usable() const { return !_path.empty() && access((_path + "/pids.max").c_str(), W_OK) == 0; }
    bool enter(pid_t pid) { return write("cgroup.procs", std::to_string(pid)); }
    bool limit(const std::string& max) { return write("pids.max", max); }

private:
    bool write(const std::string& file, const std::string& value) {
        std::ofstream out(_path + "/" + file);
        out << value << std::endl;
        return static_cast<bool>(out);
    }
    std::string _parent;
    std::string _path;
};

bool setOpenFileLimit(pid_t pid, rlim_t soft) {
    struct rlimit old;
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0) {
        return false;
    }
    struct rlimit limit = {soft, old.rlim_max};
    return prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

}  // namespace

// A restart whose process cannot be created (the supervisor's cgroup at its
// task limit; no descriptor left for the process handle) is the instance's
// failure: the supervisor keeps serving, says why in "status", backs off and
// starts the instance once the machine lets it, and still stops cleanly.
TEST(SupervisorResilienceTest, FailedSpawnIsAnInstanceFailure) {
    const struct {
        const char* what;
        const char* reason;
        bool statusWhileFailing;  // the API can answer while the limit holds
    } cases[] = {
        {"cgroup task limit", "Failed to fork, Resource temporarily unavailable", true},
        {"no descriptor left", "Failed to fork, Too many open files", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TaskLimitGroup group;
        const bool byGroup = c.statusWhileFailing;
        if (byGroup && !group.usable()) {
            std::cout << "no task-limited cgroup can be made here; that case is left out" << std::endl;
            continue;
        }
        LiveSupervisor supervisor(R"([{"velk_name_id": "a", "force_restart": true, "velk_config": {}}])",
                                  {{"VELK_SV_PATH_TO_BINARY", VELK_SV_TEST_CHILD_BINARY}});
        ASSERT_TRUE(supervisor.ready()) << supervisor.log();
        ASSERT_TRUE(supervisor.child("a").waitForPids(1));
        const pid_t first = supervisor.child("a").pids()[0];
        const pid_t pid = supervisor.process().pid();
        if (byGroup) {
            ASSERT_TRUE(group.enter(pid));
            ASSERT_TRUE(group.limit("1"));  // below what the supervisor's threads hold already
        } else {
            ASSERT_TRUE(setOpenFileLimit(pid, 3));
        }
        kill(first, SIGKILL);
        ASSERT_TRUE(supervisor.waitForLog(std::string(c.reason) + " (name_id=a)")) << supervisor.log();
        if (c.statusWhileFailing) {
            const Json::Value status = supervisor.statusOf("a");
            EXPECT_EQ(status["state"], "backoff") << status;
            EXPECT_EQ(status["last_end"]["text"], c.reason) << status;
            EXPECT_EQ(status["last_end"]["restarted"], true) << status;
        }
        if (byGroup) {
            ASSERT_TRUE(group.limit("max"));
        } else {
            ASSERT_TRUE(setOpenFileLimit(pid, 1024));
        }
        ASSERT_TRUE(supervisor.child("a").waitForPids(2)) << supervisor.log();
        ASSERT_TRUE(waitUntil([&] { return supervisor.statusOf("a")["pid"].asInt() > 0; }));
        const Json::Value status = supervisor.statusOf("a");
        EXPECT_EQ(status["pid"], supervisor.child("a").pids()[1]) << status;
        EXPECT_EQ(status["last_end"]["text"], c.reason) << status;
        EXPECT_EQ(status["unplanned_restarts"], 1) << status;
        EXPECT_EQ(supervisor.log().find("Going to exit!"), std::string::npos);
        kill(pid, SIGTERM);
        EXPECT_EQ(supervisor.process().waitExit(), 0) << supervisor.log();
    }
}

// With the bus daemon stopped nothing of the supervisor waits for it: the
// read-outs answer, a crashed instance is started again, an added one starts,
// each instance that got no configuration says so, and SIGTERM ends it all
// within the exit deadline of an instance that ignores its exit request. The
// times are printed (the figures the notes quote), not judged: a wait for the
// bus would show as the 30 s time-out of the waits and the client.
TEST(SupervisorResilienceTest, StoppedBusDaemonHoldsUpNothing) {
    const std::string steady = R"({"velk_name_id": "steady", "force_restart": true, "velk_config": {}})";
    const std::string deaf = std::string(R"({"velk_name_id": "deaf", "path_to_binary": ")") +
                             VELK_SV_TEST_CHILD_BINARY + R"(", "velk_config": {}})";
    const std::string added = R"({"velk_name_id": "added", "velk_config": {}})";
    LiveSupervisor supervisor("[" + steady + ", " + deaf + "]");
    supervisor.child("deaf").setAction("ignore");
    ASSERT_TRUE(supervisor.ready()) << supervisor.log();
    ASSERT_TRUE(waitUntil([&] { return supervisor.statusOf("steady")["bus"] == "configuration fetched"; }))
        << supervisor.status();
    ASSERT_TRUE(waitUntil([&] { return supervisor.child("deaf").events().size() == 1; }));
    const pid_t first = supervisor.instancePids("steady").at(0);

    kill(supervisor.bus().pid(), SIGSTOP);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{supervisor.bus().pid()};

    double slowestRead = 0;
    for (int round = 0; round < 3; ++round) {
        for (const char* target : {"/?mode=status", "/metrics"}) {
            const Clock::time_point start = Clock::now();
            EXPECT_EQ(supervisor.get(target).compare(0, 15, "HTTP/1.1 200 OK"), 0) << target;
            slowestRead = std::max(slowestRead, secondsSince(start));
        }
    }

    Clock::time_point start = Clock::now();
    kill(first, SIGKILL);
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<pid_t> pids = supervisor.instancePids("steady");
        return pids.size() == 1 && pids[0] != first;
    })) << supervisor.log();
    const double restart = secondsSince(start);

    start = Clock::now();
    supervisor.post("mode=save&data=" +
                    webtest::percentEncoded("{\"config\": [" + steady + ", " + deaf + ", " + added + "]}"));
    ASSERT_TRUE(waitUntil([&] { return supervisor.instancePids("added").size() == 1; })) << supervisor.log();
    const double addedStart = secondsSince(start);

    for (const char* name : {"steady", "added"}) {
        ASSERT_TRUE(waitUntil([&] { return supervisor.statusOf(name)["pid"].asInt() > 0; }));
        EXPECT_EQ(supervisor.statusOf(name)["bus"], "no configuration fetched yet") << supervisor.status();
    }

    start = Clock::now();
    kill(supervisor.process().pid(), SIGTERM);
    EXPECT_EQ(supervisor.process().waitExit(), 0) << supervisor.log();
    const double stop = secondsSince(start);
    EXPECT_NE(supervisor.log().find("Velk has not exited 10000 ms after the exit request, sending SIGKILL"),
              std::string::npos);
    std::cout << "with the bus daemon stopped: slowest status or metrics answer " << slowestRead
              << " s, restart after a crash " << restart << " s, start of an added instance " << addedStart
              << " s, SIGTERM to exit (10 s exit deadline) " << stop << " s" << std::endl;
}
