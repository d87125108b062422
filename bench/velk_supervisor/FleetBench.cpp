#include "FleetBench.h"

#include "BenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Uses CLOCK_MONOTONIC, the same clock BenchChild writes into starts.log, so t0 can be subtracted
// directly from a logged start time.
long long nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// "" when the file cannot be read to its end (a process that ended while its
// /proc file was read).
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    try {
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::string();
    }
}

// One GET over a fresh loopback connection; the answer's length (0: failed).
size_t httpGet(unsigned short port, const char* path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection returns 0, and benchStat drops such requests from its figures.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return 0;
    }
    // Without "Connection: close" the server may keep the socket open, so the loop below stops at
    // the announced body length rather than waiting for end of file.
    std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return 0;
    }
    std::string answer;
    char buffer[65536];
    // want stays npos until both the header end and "Content-Length: " have been seen. It is then
    // the header length plus 4 plus the body length: a header ending at 100 with length 500 gives
    // 604. If there is no such header, reading goes on until the server closes or fails.
    size_t want = std::string::npos;
    while (answer.size() < want) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
        size_t head = answer.find("\r\n\r\n");
        size_t length = answer.find("Content-Length: ");
        if (want == std::string::npos && head != std::string::npos && length != std::string::npos) {
            want = head + 4 + std::stoul(answer.substr(length + 16));
        }
    }
    close(fd);
    return answer.size();
}

struct Figures {
    double median;
    double p99;
};

Figures figures(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) {
        return {0, 0};
    }
    // For an even count the median is the upper middle element. The p99 index is min(n - 1, n * 99
    // / 100): for 200 values that is index 198, and for 20 values it is index 19, the maximum.
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 99 / 100)]};
}

// A private bus and the supervisor with `standins` stand-in instances plus
// `victims` instances of the benchmark child (which logs its starts).
class Fleet {
public:
    Fleet(const std::string& dir, int standins, int victims) : _dir(dir) {
        // dbus-daemon prints its address on standard output, which spawn sends to bus.address. The
        // loop polls until the first line starts with "unix:", for at most 10 s.
        _bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                     dir + "/bus.address");
        std::string address;
        waitFor(
            [&] {
                std::ifstream in(dir + "/bus.address");
                std::getline(in, address);
                return address.rfind("unix:", 0) == 0;
            },
            10);
        std::ostringstream config;
        config << "[";
        for (int i = 0; i < standins; ++i) {
            config << (i ? "," : "") << "{\"velk_name_id\": \"s" << i << "\", \"velk_config\": {}}";
        }
        for (int i = 0; i < victims; ++i) {
            config << (standins + i ? "," : "") << "{\"velk_name_id\": \"v" << i
                   << "\", \"path_to_binary\": \"" << VELK_BENCH_CHILD << "\"}";
        }
        config << "]";
        std::ofstream(dir + "/fleet.json") << config.str();
        // These are set in this process before the supervisor is spawned, so it and the instances
        // it starts inherit them. BenchChild reads VELK_BENCH_LOG. A later Fleet overwrites the
        // values.
        setenv("VELK_BENCH_LOG", (dir + "/starts.log").c_str(), 1);
        setenv("VELK_SV_PATH_TO_BINARY", VELK_BENCH_STANDIN, 1);
        setenv("VELK_SV_ROOT_PREFIX", dir.c_str(), 1);
        setenv("VELK_STANDIN_REPORT_DIR", dir.c_str(), 1);
        _log = dir + "/supervisor.log";
        // Port 0 in "-a" leaves the choice of port open, so the real port is read back from the
        // log marker below.
        _supervisor = spawn({VELK_BENCH_SUPERVISOR, "--dbus-address=" + address, "--no-nvml", "-c",
                             dir + "/fleet.json", "-a", "127.0.0.1:0", "-l" + _log},
                            dir + "/supervisor.out");
        const std::string marker = "Starting web server on address 127.0.0.1:";
        waitFor([&] { return readAll(_log).find(marker) != std::string::npos; }, 120, 20);
        std::string log = readAll(_log);
        size_t at = log.find(marker);
        // stoi reads the digits that follow the marker. If the marker never appears, the port
        // stays 0 and ready() is false.
        _port = at == std::string::npos
                    ? 0
                    : static_cast<unsigned short>(std::stoi(log.substr(at + marker.size())));
        _ready = waitFor(
            [&] {
                int on = 0;
                for (int i = 0; i < standins; ++i) {
                    on += readAll(dir + "/s" + std::to_string(i) + ".jsonl").find("\"on_bus\"") !=
                          std::string::npos;
                }
                return on == standins;
            },
            300, 100);
    }
    // Stops the supervisor before the bus it is connected to, and reaps each one.
    ~Fleet() {
        kill(_supervisor, SIGTERM);
        waitpid(_supervisor, nullptr, 0);
        kill(_bus, SIGTERM);
        waitpid(_bus, nullptr, 0);
    }
    bool ready() const { return _ready && _port != 0; }
    unsigned short port() const { return _port; }
    // When the benchmark child's instances started: its "start <ns>" lines.
    std::vector<long long> starts() const {
        std::vector<long long> out;
        std::istringstream in(readAll(_dir + "/starts.log"));
        std::string what;
        long long ns;
        while (in >> what >> ns) {
            out.push_back(ns);
        }
        return out;
    }

private:
    std::string _dir;
    std::string _log;
    pid_t _bus = -1;
    pid_t _supervisor = -1;
    unsigned short _port = 0;
    bool _ready = false;
};

// The running process of instance `name` (0: none), found by its command line.
pid_t currentPid(const std::string& name) {
    // The trailing NUL matters because /proc/<pid>/cmdline separates arguments with NULs, so
    // looking for "v1" does not also match "v10".
    const std::string argument = "--supervisor-config-name=" + name + std::string(1, '\0');
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pidText = entry.path().filename();
        // Skips /proc entries whose names are not all digits, such as "self".
        if (pidText.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (readAll(entry.path().string() + "/cmdline").find(argument) != std::string::npos) {
            return static_cast<pid_t>(std::stol(pidText));
        }
    }
    return 0;
}

}  // namespace

// Each size gets a fresh subdirectory and fleet, and the fleet's destructor stops it before the
// next one starts. Failed requests are left out, so fewer than 200 may be counted.
void benchStat(const std::string& dir) {
    for (int instances : {10, 50, 200}) {
        const std::string sub = dir + "/stat" + std::to_string(instances);
        mkdir(sub.c_str(), 0755);
        Fleet fleet(sub, instances, 0);
        if (!fleet.ready()) {
            printf("stat: %d instances did not come up\n", instances);
            continue;
        }
        std::vector<double> ms;
        for (int i = 0; i < 200; ++i) {
            long long t0 = nowNs();
            size_t size = httpGet(fleet.port(), "/stat.json");
            if (size > 0) {
                ms.push_back((nowNs() - t0) / 1e6);
            }
        }
        Figures f = figures(ms);
        printf("stat: \"/stat.json\" with %d instances, %zu requests: median %.2f ms, p99 %.2f ms\n",
               instances, ms.size(), f.median, f.p99);
    }
}

void benchRestartPolled(const std::string& dir) {
    const int kStandins = 200;
    const int kVictims = 40;  // each crashes at most once every 2 s: below the crash-loop back-off
    const int kBlock = 20;
    const int kBlocks = 10;  // per mode
    struct rlimit noCore = {0, 0};
    // Without core dumps, the SIGSEGV kills below do not spend time writing one.
    setrlimit(RLIMIT_CORE, &noCore);  // inherited by the instances
    Fleet fleet(dir, kStandins, kVictims);
    if (!fleet.ready()) {
        printf("restart-polled: the fleet did not come up\n");
        return;
    }
    std::atomic<bool> polling{false};
    std::atomic<bool> quit{false};
    std::atomic<long> polls{0};
    std::thread poller([&] {
        while (!quit) {
            if (polling) {
                httpGet(fleet.port(), "/stat.json");
                ++polls;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });
    std::map<bool, std::vector<double>> latencies;
    int victim = 0;
    // Even blocks run without polling and odd blocks with it, with 100 ms to settle after each
    // switch. That makes 20 blocks of 20 kills, and with round robin over 40 names each victim is
    // killed 10 times.
    for (int block = 0; block < 2 * kBlocks; ++block) {
        const bool polled = block % 2 == 1;
        polling = polled;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 0; i < kBlock; ++i) {
            const std::string name = "v" + std::to_string(victim++ % kVictims);
            pid_t pid = currentPid(name);
            // The start count is taken before t0 and the kill, so the next new line is the
            // restart. Its logged time minus t0 is the latency.
            size_t before = fleet.starts().size();
            long long t0 = nowNs();
            // Victims that are not running, kills that fail and restarts that take more than 30 s
            // are skipped, so a mode can have fewer than 200 samples.
            if (pid <= 0 || kill(pid, SIGSEGV) != 0) {
                continue;
            }
            if (!waitFor([&] { return fleet.starts().size() > before; }, 30)) {
                continue;
            }
            latencies[polled].push_back((fleet.starts().back() - t0) / 1e6);
            // Waits until the new process appears in /proc, then 50 ms more, so the next kill does
            // not hit a half-started instance.
            waitFor([&] { return currentPid(name) > 0; }, 30);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    quit = true;
    poller.join();
    Figures quiet = figures(latencies[false]);
    Figures busy = figures(latencies[true]);
    printf(
        "restart-polled: %d instances + %d crashing; not polled: %zu restarts, median %.2f ms, p99 %.2f ms; "
        "\"/stat.json\" polled (%ld requests): %zu restarts, median %.2f ms, p99 %.2f ms; p99 ratio %.2f\n",
        kStandins, kVictims, latencies[false].size(), quiet.median, quiet.p99, static_cast<long>(polls),
        latencies[true].size(), busy.median, busy.p99, quiet.p99 > 0 ? busy.p99 / quiet.p99 : 0.0);
}

void benchStatStopped(const std::string& dir) {
    const int kStandins = 10;
    const int kClients = 10;
    const int kBursts = 8;
    Fleet fleet(dir, kStandins, 0);
    pid_t stopped = currentPid("s0");
    // Stops instance s0 with SIGSTOP so that it cannot answer. SIGCONT below resumes it once the
    // bursts are done.
    if (!fleet.ready() || stopped <= 0 || kill(stopped, SIGSTOP) != 0) {
        printf("stat-stopped: the fleet did not come up\n");
        return;
    }
    std::vector<double> slowest, metrics;
    for (int burst = 0; burst < kBursts; ++burst) {
        // Older than a round's reuse: every burst needs a new round.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // Each client writes only its own element: the time from the shared t0 to its answer.
        std::vector<double> ms(kClients, 0);
        std::atomic<int> finished{0};
        std::vector<std::thread> clients;
        const long long t0 = nowNs();
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                httpGet(fleet.port(), "/stat.json");
                ms[i] = (nowNs() - t0) / 1e6;
                ++finished;
            });
        }
        // "/metrics" while the round is under way.
        while (finished < kClients) {
            long long m0 = nowNs();
            httpGet(fleet.port(), "/metrics");
            // A "/metrics" time is kept only if the burst was still running when it ended, so
            // every sample overlaps a round.
            if (finished < kClients) {
                metrics.push_back((nowNs() - m0) / 1e6);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (auto& client : clients) {
            client.join();
        }
        // The slowest of the burst's parallel answers.
        slowest.push_back(*std::max_element(ms.begin(), ms.end()));
    }
    kill(stopped, SIGCONT);
    Figures s = figures(slowest);
    Figures m = figures(metrics);
    printf(
        "stat-stopped: %d parallel \"/stat.json\" with 1 of %d instances stopped, %d bursts: slowest answer "
        "median %.1f ms, worst %.1f ms; \"/metrics\" meanwhile (%zu requests): median %.2f ms, p99 %.2f ms\n",
        kClients, kStandins, kBursts, s.median, *std::max_element(slowest.begin(), slowest.end()),
        metrics.size(), m.median, m.p99);
}
