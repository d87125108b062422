/*
 * Tests ProcInfo's readers of /proc: process status as a key-value map or as a ProcStatus with
 * resident bytes and thread count, uptime, free memory, CPU usage between samples, and
 * per-interface network counters. Most readers take an optional root or file path, so TestDir
 * fixtures stand in for /proc to pin down parsing rules. The real-host cases compare against
 * kernel values with tolerances. ResidentChild supplies a process with a known amount of resident
 * memory, and LogCapture checks the log lines the readers emit.
 */
#include <gtest/gtest.h>
#include <qarn/ProcInfo.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "fixtures/TestDir.h"

namespace {

// Sizes are compared in bytes, because vmRss is stored in bytes: "2048 kB" becomes 2097152.
const uint64_t kMiB = 1024 * 1024;

// A child process that holds `bytes` of touched anonymous memory until released.
class ResidentChild {
public:
    // Forks a child that maps and fills the memory, writes one byte on the ready pipe, then blocks
    // on the release pipe. ready() is true only if that byte arrived. If the child dies early, the
    // parent's read sees end of file and ready() is false.
    explicit ResidentChild(size_t bytes) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            throw std::runtime_error("pipe");
        }
        _pid = fork();
        if (_pid == 0) {
            close(ready[0]);
            close(release[1]);
            void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                _exit(1);
            }
            // Writing every page makes it resident; an untouched anonymous mapping would not count
            // toward VmRSS.
            memset(p, 0x5a, bytes);
            char c = 1;
            if (write(ready[1], &c, 1) != 1) {
                _exit(1);
            }
            // Returns only when the parent closes the release write end, which gives end of file,
            // or when read fails.
            while (read(release[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        // The parent drops its copies of the child's ends; otherwise the ready read could never
        // see end of file if the child exited.
        close(ready[1]);
        close(release[0]);
        _release = release[1];
        char c;
        _ready = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    // Closing the release end lets the child exit, and waitpid reaps it before the next test runs.
    ~ResidentChild() {
        close(_release);
        int status;
        waitpid(_pid, &status, 0);
    }
    pid_t pid() const { return _pid; }
    bool ready() const { return _ready; }

private:
    pid_t _pid;
    int _release;
    bool _ready;
};

TEST(ProcInfoTest, OwnProcessStatus) {
    std::map<std::string, std::string> status;
    // "Name" is the executable's name, so this expects the test binary to be named ProcInfoTest.
    ProcInfo::parseProcStatus(getpid(), status);
    EXPECT_EQ("ProcInfoTest", status["Name"]);
    EXPECT_EQ(std::to_string(getpid()), status["Pid"]);

    ProcStatus before;
    ProcInfo::getProcStatus(getpid(), before);
    EXPECT_GT(before.vmRss, 0u);
    // The kB figure is multiplied by 1024, so the byte value is always a multiple of 1024.
    EXPECT_EQ(0u, before.vmRss % 1024);

    // one more thread shows in the count
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The extra thread blocks on the condition variable so it is still alive while the second
    // sample is taken. The done predicate keeps a spurious wakeup from ending it early.
    std::thread extra([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    });
    ProcStatus during;
    ProcInfo::getProcStatus(getpid(), during);
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    extra.join();
    // Assumes no other thread starts or ends between the two samples.
    EXPECT_EQ(before.threads + 1, during.threads);
}

TEST(ProcInfoTest, ChildWithKnownResidentSize) {
    ProcStatus own;
    ProcInfo::getProcStatus(getpid(), own);
    // The child is forked after this process is sampled. Its resident size is the 64 MiB it filled
    // plus pages shared from the parent, hence the upper bound of own.vmRss plus 16 MiB of slack.
    ResidentChild child(64 * kMiB);
    ASSERT_TRUE(child.ready());

    ProcStatus status;
    ProcInfo::getProcStatus(child.pid(), status);
    EXPECT_GE(status.vmRss, 64 * kMiB);
    EXPECT_LE(status.vmRss, 64 * kMiB + own.vmRss + 16 * kMiB);
    // fork copies only the calling thread, so the child has exactly one.
    EXPECT_EQ(1, status.threads);

    LogCapture capture;
    // The logged figure is vmRss divided by 1024, in kilobytes.
    ProcInfo::dumpLogMemoryUse(child.pid());
    EXPECT_TRUE(std::regex_match(
        capture.text(), std::regex(logLinePattern(
                            "DBG", "ProcInfo.cpp",
                            "Memory used by application: " + std::to_string(status.vmRss / 1024) + " Kb"))))
        << capture.text();
}

TEST(ProcInfoTest, StatusFileParsing) {
    TestDir root;
    // The fixture shows the parsing rules. Key and value are trimmed and split at the first colon,
    // lines without a colon are skipped, and a later duplicate key replaces the earlier one.
    root.write("100/status",
               "Name:\t  velk  \n"
               "no colon here\n"
               " Spaced Key :\tvalue: with colon \n"
               "VmRSS:\t    2048 kB\n"
               "Threads:\t7\n"
               "Threads:\t9\n");
    // The prefilled "stale" entry is gone afterwards, so parseProcStatus clears the map first.
    std::map<std::string, std::string> status{{"stale", "x"}};
    ProcInfo::parseProcStatus(100, status, root.path().c_str());
    std::map<std::string, std::string> expected{
        {"Name", "velk"}, {"Spaced Key", "value: with colon"}, {"VmRSS", "2048 kB"}, {"Threads", "9"}};
    EXPECT_EQ(expected, status);

    ProcStatus ps;
    ProcInfo::getProcStatus(100, ps, root.path().c_str());
    EXPECT_EQ(2097152u, ps.vmRss);
    EXPECT_EQ(9, ps.threads);

    // missing process: nothing read, outputs untouched or empty
    ProcStatus untouched;
    // Pid 101 has no status file in the fixture, so these preset values show that nothing is
    // written.
    untouched.vmRss = 12345;
    untouched.threads = 42;
    ProcInfo::getProcStatus(101, untouched, root.path().c_str());
    EXPECT_EQ(12345u, untouched.vmRss);
    EXPECT_EQ(42, untouched.threads);
    ProcInfo::parseProcStatus(101, status, root.path().c_str());
    // The map is cleared even when the file cannot be read.
    EXPECT_TRUE(status.empty());

    // a VmRSS without unit stores nothing; a missing Threads line keeps the value
    root.write("102/status", "VmRSS:\t2048\n");
    // Both the VmRSS line without a unit and the missing Threads line leave the preset values as
    // they were.
    ProcInfo::getProcStatus(102, untouched, root.path().c_str());
    EXPECT_EQ(12345u, untouched.vmRss);
    EXPECT_EQ(42, untouched.threads);
}

TEST(ProcInfoTest, UptimeAndFreeMemory) {
    double procUptime = 0;
    // The first number in /proc/uptime is seconds since boot. getUptime may truncate it, hence the
    // one-second margin below.
    std::ifstream("/proc/uptime") >> procUptime;
    long uptime = ProcInfo::getUptime();
    EXPECT_GE(uptime, static_cast<long>(procUptime) - 1);
    EXPECT_LE(uptime, static_cast<long>(procUptime) + 60);

    struct sysinfo info;
    ASSERT_EQ(0, sysinfo(&info));
    std::ifstream meminfo("/proc/meminfo");
    std::string key, unit;
    uint64_t memFreeKb = 0;
    // Reads key, number and unit triples until the MemFree line, leaving its kilobyte value in
    // memFreeKb.
    while (meminfo >> key >> memFreeKb >> unit && key != "MemFree:") {
    }
    // getFreeMemory is counted in units of sysinfo's mem_unit. The factor-of-two window allows
    // free memory to change between the two readings.
    uint64_t reported = static_cast<uint64_t>(ProcInfo::getFreeMemory()) * info.mem_unit;
    EXPECT_GT(reported, memFreeKb * 1024 / 2);
    EXPECT_LT(reported, memFreeKb * 1024 * 2);
}

class CpuUsageTest : public ::testing::Test {
protected:
    // A sample of all-zero counters makes the next call a first call again.
    void resetSampler() { EXPECT_EQ(0.0f, usage("cpu  0 0 0 0 0 0 0 0 0 0\n")); }
    float usage(const std::string& content) {
        // Each call rewrites the fixture stat file and passes its path. getCpuUsage keeps its
        // previous sample between calls, which is why the tests reset it first.
        return ProcInfo::getCpuUsage(_dir.write("stat", content).c_str());
    }
    TestDir _dir;
};

// In the last sample, user rose by 3000000000 and idle by 1000000000 over the previous one, so
// work is 3e9 of 4e9 ticks, or 75%.
TEST_F(CpuUsageTest, PercentageOfWorkBetweenSamples) {
    resetSampler();
    // This first sample after a reset gives 0. In the next one, user, nice and system rose by 50 +
    // 10 + 40 = 100 while all seven counters rose by 200, so the result is 50%.
    EXPECT_EQ(0.0f, usage("cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7\n"));
    // work 100 of 200 ticks
    EXPECT_FLOAT_EQ(50.0f, usage("cpu  150 10 140 880 10 5 5 0 0 0\n"));
    // no tick passed
    EXPECT_EQ(0.0f, usage("cpu  150 10 140 880 10 5 5 0 0 0\n"));
    // counters beyond 32 bits: 3e9 work ticks of 4e9
    EXPECT_FLOAT_EQ(75.0f, usage("cpu  3000000150 10 140 1000000880 10 5 5 0 0 0\n"));
}

TEST_F(CpuUsageTest, UnreadableOrUnknownFileGivesZero) {
    LogCapture capture;
    // A file with no cpu line logs "Unknown cpu usage format" at debug level and returns 0.
    EXPECT_EQ(0.0f, usage("intr 1 2 3\n"));
    EXPECT_TRUE(std::regex_match(
        capture.text(), std::regex(logLinePattern("DBG", "ProcInfo.cpp", "Unknown cpu usage format"))))
        << capture.text();
    // A missing file also gives 0.
    EXPECT_EQ(0.0f, ProcInfo::getCpuUsage(_dir.file("missing").c_str()));
}

TEST_F(CpuUsageTest, RealHostFirstCallZeroThenAPercentage) {
    resetSampler();
    // With no argument the host's real stat file is read, and the first call after a reset gives
    // 0.
    EXPECT_EQ(0.0f, ProcInfo::getCpuUsage());
    // make sure a few ticks pass with some work in them
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    // volatile keeps the 50 ms busy loop from being optimised away, so some work ticks are
    // counted.
    volatile unsigned sink = 0;
    while (std::chrono::steady_clock::now() < until) {
        sink = sink + 1;
    }
    float value = ProcInfo::getCpuUsage();
    EXPECT_GE(value, 0.0f);
    EXPECT_LE(value, 100.0f);
}

// Runs getNetworkInterfacesStatus over a fixture file; the host's own IPv4
// addresses are read too, so fixture names avoid real interfaces except "lo".
class NetDevTest : public ::testing::Test {
protected:
    NetworkInterfacesStatus read(const std::string& content) {
        NetworkInterfacesStatus out;
        // The host's IPv4 addresses are merged into the same map as the fixture's counters.
        ProcInfo::getNetworkInterfacesStatus(out, _dir.write("net_dev", content).c_str());
        return out;
    }
    TestDir _dir;
};

void expectCounters(const NetworkInterfacesStatus& out, const std::string& name, uint64_t rxBytes,
                    uint64_t rxPackets, uint32_t rxErrors, uint64_t txBytes, uint64_t txPackets,
                    uint32_t txErrors) {
    // In this void helper, ASSERT_NE returns only from the helper, skipping the field checks for
    // that interface.
    auto it = out.find(name);
    ASSERT_NE(out.end(), it) << name;
    EXPECT_EQ(rxBytes, it->second.rxBytes) << name;
    EXPECT_EQ(rxPackets, it->second.rxPackets) << name;
    EXPECT_EQ(rxErrors, it->second.rxErrors) << name;
    EXPECT_EQ(txBytes, it->second.txBytes) << name;
    EXPECT_EQ(txPackets, it->second.txPackets) << name;
    EXPECT_EQ(txErrors, it->second.txErrors) << name;
}

TEST_F(NetDevTest, CurrentFormatWithCompressedAndMulticast) {
    NetworkInterfacesStatus out = read(
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
        "colls "
        "carrier compressed\n"
        "    lo: 5000000000     120    1    0    0     0          0         0 5000000001     121    2    0   "
        " 0   "
        "  0       0          0\n"
        "fixdev0:    1234      10    3    4    5     6          7         8     4321      11    9   10   11  "
        "  12  "
        "    13         14\n");
    // 5000000000 needs 64-bit byte counters. The errs columns give the error counts and the later
    // columns are ignored.
    expectCounters(out, "lo", 5000000000ull, 120, 1, 5000000001ull, 121, 2);
    expectCounters(out, "fixdev0", 1234, 10, 3, 4321, 11, 9);
    // "lo" has an IPv4 address on every host; the fixture-only interface has none
    EXPECT_EQ("lo", out["lo"].name);
    EXPECT_EQ("127.0.0.1", out["lo"].ip);
    EXPECT_EQ("255.0.0.0", out["lo"].netmask);
    EXPECT_EQ("", out["fixdev0"].name);
    EXPECT_EQ("", out["fixdev0"].ip);
}

TEST_F(NetDevTest, RealHost) {
    NetworkInterfacesStatus out;
    ProcInfo::getNetworkInterfacesStatus(out);
    EXPECT_EQ("lo", out["lo"].name);
    EXPECT_EQ("127.0.0.1", out["lo"].ip);
    EXPECT_EQ("255.0.0.0", out["lo"].netmask);
}

TEST_F(NetDevTest, OlderFormats) {
    // bytes but no compressed/multicast columns
    NetworkInterfacesStatus v1 = read(
        "Inter-|   Receive                           |  Transmit\n"
        " face |bytes    packets errs drop fifo frame|bytes    packets errs drop fifo colls carrier\n"
        "fixdev1: 100 2 3 4 5 6 200 7 8 9 10 11 12\n");
    // The header decides the layout: without the compressed and multicast columns, transmit starts
    // at the seventh value.
    expectCounters(v1, "fixdev1", 100, 2, 3, 200, 7, 8);

    // packet counts only: byte counters stay 0
    NetworkInterfacesStatus v0 = read(
        "Inter-|   Receive                  |  Transmit\n"
        " face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n"
        "  fixdev2: 2 3 4 5 6 7 8 9 10 11 12\n");
    // With packet counts only, each direction starts with packets and the byte counters keep their
    // default of 0.
    expectCounters(v0, "fixdev2", 0, 2, 3, 0, 7, 8);
}

TEST_F(NetDevTest, BadLinesAndMissingFileAreLogged) {
    LogCapture capture;
    NetworkInterfacesStatus out = read(
        "Inter-|   Receive\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
        "garbage without colon\n"
        "fixdev3: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
    // The "compressed multicast|bytes" header selects the current layout: receive takes 1, 2 and
    // 3, and transmit starts after eight receive columns with 9, 10 and 11. The line without a
    // colon is skipped.
    expectCounters(out, "fixdev3", 1, 2, 3, 9, 10, 11);

    NetworkInterfacesStatus none;
    std::string missing = _dir.file("missing");
    ProcInfo::getNetworkInterfacesStatus(none, missing.c_str());
    // A missing counters file still leaves the host addresses, which are read first.
    EXPECT_EQ("127.0.0.1", none["lo"].ip);  // addresses are read before the counters

    // Both errors must appear in this order: the bad line first, then the failed open.
    EXPECT_TRUE(std::regex_match(
        capture.text(),
        std::regex(logLinePattern("ERR", "ProcInfo.cpp", "Line format error: garbage without colon") +
                   logLinePattern("ERR", "ProcInfo.cpp", "Unable to open " + regexEscape(missing)))))
        << capture.text();
}

}  // namespace
