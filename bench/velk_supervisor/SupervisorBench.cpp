// Benchmarks of the supervisor core (run by hand, not by the tests):
//   restart  - child exit to the new child's exec, over 200 restarts, against a
//              bare spawning parent in the same run
//   launch   - start-up launch of 200 instances until every one has exec'd
//   idle     - the velk_supervisor program's CPU time and resident memory with
//              100 running instances over 30 s
//   stat, restart-polled, stat-stopped - see FleetBench.h
// Usage: velk_supervisor_bench [restart|launch|idle|stat|restart-polled|stat-stopped]...
// (restart, launch and idle when none given)
#include <fcntl.h>
#include <qarn/ProcInfo.h>
#include <qarn/QarnLogger.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CPUStats.h"
#include "FleetBench.h"
#include "SupervisorConfig.h"
#include "process/LaunchTasks.h"
#include "process/VelkManager.h"
#include "video/VideoRouter.h"

// Declared so that bareRestarts can pass this process's own environment to posix_spawn, including
// the VELK_BENCH_LOG value set just before each chain.
extern char** environ;

namespace {

// Each mode gets its own directory, which main removes afterwards; it exits on failure because
// every mode writes its logs and configuration here.
std::string makeTempDir() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/velk-sv-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        exit(1);
    }
    return tmpl;
}

// Reads whitespace-separated "word nanoseconds" pairs and stops at the first pair that fails to
// parse, so a half-written last line is dropped; a missing file gives an empty vector.
std::vector<std::pair<std::string, long long>> readEvents(const std::string& path) {
    std::vector<std::pair<std::string, long long>> out;
    std::ifstream in(path);
    std::string what;
    long long ns;
    while (in >> what >> ns) {
        out.emplace_back(what, ns);
    }
    return out;
}

// Owns a VelkManager built on its own io_context, CPUStats, VideoRouter and default
// SupervisorOptions, with a null fourth argument.
struct ManagerRig {
    std::unique_ptr<VelkManager> manager;

    ManagerRig() {
        manager = std::make_unique<VelkManager>(std::make_shared<boost::asio::io_context>(),
                                                std::make_shared<CPUStats>(), std::make_shared<VideoRouter>(),
                                                nullptr, std::make_shared<SupervisorOptions>());
    }
    // monitorComplete runs while the manager is still alive, before unique_ptr destroys it.
    ~ManagerRig() { manager->monitorComplete(); }
};

// Child exit -> next child's exec, from a chain log ("exit" then "start").
std::vector<double> chainLatencies(const std::string& log, size_t count) {
    std::vector<double> latencies;
    // -1 marks no pending exit, so the first child's start, which has no exit before it, is not
    // counted as a restart.
    long long exitNs = -1;
    for (const auto& e : readEvents(log)) {
        if (e.first == "exit") {
            exitNs = e.second;
        } else if (exitNs >= 0 && latencies.size() < count) {
            // Nanoseconds to milliseconds: an exit at 1000000 ns followed by a start at 3500000 ns
            // gives 2.5 ms.
            latencies.push_back((e.second - exitNs) / 1e6);
            exitNs = -1;
        }
    }
    return latencies;
}

// `restarts` restarts of the chain child through the process manager.
std::vector<double> managerRestarts(const std::string& log, int restarts) {
    // Set before the rig exists so the chain's events land in this round's log, which is read back
    // below.
    setenv("VELK_BENCH_LOG", log.c_str(), 1);
    ManagerRig rig;
    // The raw restart path: this chain would otherwise enter the crash-loop back-off.
    RestartBackoffRules noBackoff;
    noBackoff.quickRestarts = 1000000;
    rig.manager->setRestartBackoffRules(noBackoff);
    Json::Value instance;
    instance["velk_name_id"] = "chain";
    {
        // createProcess runs with the manager's mutex held; its isExist output is not used.
        QarnLock lock(rig.manager->mutex());
        bool isExist = false;
        rig.manager->createProcess(isExist, instance);
    }
    // Re-reads the whole log on each poll and counts its "start" events.
    auto starts = [&] {
        size_t n = 0;
        for (const auto& e : readEvents(log)) {
            n += e.first == "start";
        }
        return n;
    };
    // The first start is the initial launch, not a restart, so 40 restarts need 41 starts.
    bool done = waitFor([&] { return starts() >= static_cast<size_t>(restarts) + 1; }, 120);
    // The empty log + ".stop" file is created whether or not the wait succeeded.
    std::ofstream(log + ".stop") << "";
    // An empty vector is what benchRestart reports as a timeout.
    return done ? chainLatencies(log, restarts) : std::vector<double>();
}

// The same chain under a bare parent that only spawns, waits and spawns again:
// the floor any supervisor's restart path is measured against.
std::vector<double> bareRestarts(const std::string& log, int restarts) {
    setenv("VELK_BENCH_LOG", log.c_str(), 1);
    std::string program = VELK_BENCH_CHILD;
    std::string name = "--supervisor-config-name=chain";
    // posix_spawn takes non-const char pointers, so argv points into the two local strings, which
    // outlive the loop.
    char* argv[] = {&program[0], &name[0], nullptr};
    // restarts + 1 spawns give exactly restarts exit-to-start gaps.
    for (int i = 0; i <= restarts; ++i) {
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            return {};
        }
        // Each child is reaped before the next spawn, so the measured gap is only the parent's
        // wait and spawn.
        waitpid(pid, nullptr, 0);
    }
    return chainLatencies(log, restarts);
}

// Takes a copy, so the caller's order is kept; for an even size it returns the upper middle, for
// example index 100 of 200, and 0 when empty.
double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Alternates the manager and the bare parent, 40 restarts a round, and reports
// the manager's median against the bare one's from the same run.
void benchRestart(const std::string& dir) {
    // 5 rounds of 40 give 200 restarts per side.
    const int kRounds = 5;
    const int kRestarts = 40;
    std::vector<double> manager;
    std::vector<double> bare;
    // Alternating within each round exposes the manager and the bare parent to the same machine
    // load.
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> m = managerRestarts(dir + "/manager" + std::to_string(round) + ".log", kRestarts);
        std::vector<double> b = bareRestarts(dir + "/bare" + std::to_string(round) + ".log", kRestarts);
        // One failed round ends the whole benchmark without printing partial medians.
        if (m.empty() || b.empty()) {
            printf("restart: timed out\n");
            return;
        }
        manager.insert(manager.end(), m.begin(), m.end());
        bare.insert(bare.end(), b.begin(), b.end());
    }
    // Sorted here because the p99 index and manager.back() read this vector directly; medianOf
    // sorts its own copy.
    std::sort(manager.begin(), manager.end());
    const double median = medianOf(manager);
    // With 200 values the index is 200 * 99 / 100 = 198; std::min keeps small sizes inside the
    // vector.
    const double p99 = manager[std::min(manager.size() - 1, manager.size() * 99 / 100)];
    const double bareMedian = medianOf(bare);
    printf(
        "restart: %zu restarts, child exit -> new child's exec: median %.3f ms, p99 %.3f ms, max %.3f ms; "
        "bare spawning parent median %.3f ms; ratio %.2f\n",
        manager.size(), median, p99, manager.back(), bareMedian, bareMedian > 0 ? median / bareMedian : 0.0);
}

void benchLaunch(const std::string& dir) {
    const int kInstances = 200;
    const std::string log = dir + "/launch.log";
    setenv("VELK_BENCH_LOG", log.c_str(), 1);
    Json::Value config(Json::arrayValue);
    for (int i = 0; i < kInstances; ++i) {
        Json::Value instance;
        instance["velk_name_id"] = "i" + std::to_string(i);
        instance["velk_config"]["n"] = i;
        config.append(instance);
    }
    const std::string path = dir + "/launch.json";
    std::ofstream(path) << config;
    SupervisorConfig store(path);
    ManagerRig rig;
    // A fresh default options object for the launch, separate from the one inside the rig's
    // manager.
    SupervisorOptions options;
    auto begin = std::chrono::steady_clock::now();
    struct timespec ts;
    // CLOCK_MONOTONIC nanoseconds, because last - beginNs below is compared with the timestamps in
    // the children's log.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long beginNs = ts.tv_sec * 1000000000LL + ts.tv_nsec;
    Json::Value result = runStartupLaunch(store, *rig.manager, options);
    double launchMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    // Counts events of every kind; 200 lines is taken as every instance having started.
    bool all = waitFor([&] { return readEvents(log).size() >= static_cast<size_t>(kInstances); }, 60);
    // The latest timestamp is taken as the moment the slowest instance reached its exec.
    long long last = 0;
    for (const auto& e : readEvents(log)) {
        last = std::max(last, e.second);
    }
    printf("launch: %d instances, launch task %.1f ms, all exec'd (main entered) after %.1f ms%s\n",
           kInstances, launchMs, (last - beginNs) / 1e6, all ? "" : " (not all started!)");
}

// CPU ticks (user + system) of a process.
long long cpuTicks(pid_t pid) {
    // Reads the whole stat line of /proc/<pid>/stat in one go.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Parsing starts after the last ')', because the command name may itself contain spaces or
    // parentheses; + 2 skips ") ", so the first field read is field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        // Per proc(5), fields 14 and 15 are utime and stime, counted in clock ticks.
        if (i == 14) {
            utime = std::stoll(field);
        } else if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

void benchIdle(const std::string& dir) {
    const int kInstances = 100;
    const int kSeconds = 30;
    const std::string busOut = dir + "/bus.address";
    // A private session bus that prints its address to busOut, so the instances do not touch the
    // user's own bus.
    pid_t bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, busOut);
    std::string address;
    waitFor(
        [&] {
            std::ifstream in(busOut);
            std::getline(in, address);
            // Waits until the first line begins with "unix:", since the daemon writes it only once
            // it is listening.
            return !address.empty() && address.find("unix:") == 0;
        },
        10);
    // The stand-in keeps the whole contract (bus name, configuration fetch);
    // without it the benchmark's own child stands in.
    std::string child = VELK_BENCH_STANDIN;
    // When VELK_BENCH_STANDIN is not executable, the benchmark's own child binary is launched
    // instead, and the report names which one ran.
    if (access(child.c_str(), X_OK) != 0) {
        child = VELK_BENCH_CHILD;
    }
    Json::Value config(Json::arrayValue);
    for (int i = 0; i < kInstances; ++i) {
        Json::Value instance;
        instance["velk_name_id"] = "i" + std::to_string(i);
        instance["velk_config"]["n"] = i;
        config.append(instance);
    }
    const std::string path = dir + "/idle.json";
    std::ofstream(path) << config;
    const std::string log = dir + "/idle.log";
    setenv("VELK_BENCH_LOG", log.c_str(), 1);
    // Overrides main's binary path for this mode, so the supervisor launches the chosen child.
    setenv("VELK_SV_PATH_TO_BINARY", child.c_str(), 1);
    setenv("VELK_SV_ROOT_PREFIX", dir.c_str(), 1);
    pid_t supervisor = spawn({VELK_BENCH_SUPERVISOR, "--dbus-address=" + address, "--no-nvml", "-c", path},
                             dir + "/supervisor.out");
    const std::string spawned = "has been spawned";
    // The run counts as up only when supervisor.out holds at least 100 lines containing "has been
    // spawned".
    bool up = waitFor(
        [&] {
            std::ifstream in(dir + "/supervisor.out");
            std::string line;
            int n = 0;
            while (std::getline(in, line)) {
                n += line.find(spawned) != std::string::npos;
            }
            return n >= kInstances;
        },
        60);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the instances settle on the bus
    // CPU use is the tick difference across the sleep, so start-up cost is left out.
    long long ticks0 = cpuTicks(supervisor);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    long long ticks1 = cpuTicks(supervisor);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ProcStatus status;
    // Resident memory and thread count are read once, after the measuring window.
    ProcInfo::getProcStatus(supervisor, status);
    // Ticks divided by ticks per second: 30 ticks at 100 Hz over 30 s is 0.3 s, or 1 % of one
    // core.
    double cpuSeconds = static_cast<double>(ticks1 - ticks0) / sysconf(_SC_CLK_TCK);
    printf(
        "idle: %d instances (%s)%s, over %.1f s: CPU %.3f s = %.3f %% of one core, resident %.1f MiB, %d "
        "threads\n",
        kInstances, child == VELK_BENCH_CHILD ? "bench child" : "velk_standin",
        up ? "" : " (not all started!)", seconds, cpuSeconds, 100.0 * cpuSeconds / seconds,
        status.vmRss / 1048576.0, status.threads);
    // The supervisor is stopped and reaped before the bus it is connected to.
    kill(supervisor, SIGTERM);
    int st = 0;
    waitpid(supervisor, &st, 0);
    kill(bus, SIGTERM);
    waitpid(bus, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> modes(argv + 1, argv + argc);
    // With no arguments only restart, launch and idle run; the fleet modes must be named.
    if (modes.empty()) {
        modes = {"restart", "launch", "idle"};
    }
    // Logger and error output go to /dev/null, so log writing neither skews the timings nor mixes
    // into the report.
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    qarnLoggerFileDescriptor = devNull;
    qarnErrorFileDescriptor = devNull;
    // The manager launches the bench child binary, with an empty preload library.
    setenv("VELK_SV_PATH_TO_BINARY", VELK_BENCH_CHILD, 1);
    setenv("VELK_SV_PRELOAD_LIBRARY", "", 1);
    for (const auto& mode : modes) {
        std::string dir = makeTempDir();
        if (mode == "restart") {
            benchRestart(dir);
        } else if (mode == "launch") {
            benchLaunch(dir);
        } else if (mode == "idle") {
            benchIdle(dir);
        } else if (mode == "stat") {
            benchStat(dir);
        } else if (mode == "restart-polled") {
            benchRestartPolled(dir);
        } else if (mode == "stat-stopped") {
            benchStatStopped(dir);
        } else {
            // An unknown name is reported and skipped, and the remaining modes still run.
            fprintf(stderr, "unknown benchmark %s\n", mode.c_str());
        }
        std::error_code ignored;
        // Errors from removing the directory are ignored, so cleanup never stops the run.
        std::filesystem::remove_all(dir, ignored);
    }
    return 0;
}
