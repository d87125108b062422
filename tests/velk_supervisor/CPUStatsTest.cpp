// Sampling of the host statistics: averages, bit rates, instance records and
// the GPU members from the soft NVML.
#include "CPUStats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <qarn/QarnJson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "SupervisorTestKit.h"

namespace {

TEST(CPUStatsTest, AverageOfTheLastTenSamples) {
    Aproximator average(10);
    EXPECT_EQ(average.getAverage(), 0);
    for (int second = 1; second <= 12; ++second) {
        average.setAt(second, second);
    }
    EXPECT_DOUBLE_EQ(average.getAverage(), 7.5);  // 3..12
    average.setAt(12, 22);                        // same second replaces
    EXPECT_DOUBLE_EQ(average.getAverage(), 8.5);
}

std::string netDev(uint64_t rx, uint64_t tx) {
    return "Inter-|   Receive                                                |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
           "fifo "
           "colls carrier compressed\n"
           "  eth7: " +
           std::to_string(rx) + " 10 1 0 0 0 0 0 " + std::to_string(tx) + " 20 2 0 0 0 0 0\n";
}

TEST(CPUStatsTest, BitRatesNeedAPreviousSample) {
    svtest::TempDir dir;
    CPUStats::Sources sources;
    sources.netDevPath = dir.file("dev");
    CPUStats stats(sources);
    svtest::writeFile(sources.netDevPath, netDev(1000, 5000));
    stats.updateStats();
    Json::Value platform(Json::objectValue);
    stats.fillPlatform(platform);
    const Json::Value& eth = platform["interfaces"]["eth7"];
    EXPECT_EQ(eth["rx"]["bytes"].asUInt64(), 1000u);
    EXPECT_EQ(eth["rx"]["bitrate"].asInt(), 0);
    EXPECT_EQ(eth["tx"]["packets"].asUInt64(), 20u);
    EXPECT_EQ(eth["tx"]["errors"].asUInt(), 2u);
    EXPECT_EQ(platform.getMemberNames(),
              (std::vector<std::string>{"cpu_usage", "cpu_usage_average", "current_timestamp", "free_memory",
                                        "interfaces", "uptime"}));

    usleep(20000);
    svtest::writeFile(sources.netDevPath, netDev(101000, 4000));
    stats.updateStats();
    platform = Json::Value(Json::objectValue);
    stats.fillPlatform(platform);
    EXPECT_GT(platform["interfaces"]["eth7"]["rx"]["bitrate"].asInt(), 0);
    // A counter that went back reports no rate.
    EXPECT_EQ(platform["interfaces"]["eth7"]["tx"]["bitrate"].asInt(), 0);
}

TEST(CPUStatsTest, InstanceRecordsFollowTheSamples) {
    CPUStats stats;
    stats.addVelk("me", getpid());
    Json::Value object(Json::objectValue);
    stats.fillVelk("me", object);
    EXPECT_EQ(object["velk_app_memory"].asUInt64(), 0u);
    EXPECT_EQ(object["velk_threads_count"].asInt(), 0);
    stats.updateStats();
    stats.fillVelk("me", object);
    EXPECT_GT(object["velk_app_memory"].asUInt64(), 0u);
    EXPECT_GE(object["velk_threads_count"].asInt(), 1);
    stats.addVelk("me", getpid());  // restarted: zero until the next sample
    stats.fillVelk("me", object);
    EXPECT_EQ(object["velk_app_memory"].asUInt64(), 0u);
    Json::Value hardware;
    stats.fillHardware(hardware);
    EXPECT_TRUE(hardware.isNull());
}

// A sample reads /proc without the instance map's lock, which a restart takes
// (after the manager's) to register its new pid: the restart goes through
// while the sample is stuck reading, and the old pid's reading does not land
// on the restarted record.
TEST(CPUStatsTest, RestartDuringASampleIsNotBlockedAndKeepsItsZeroRecord) {
    svtest::TempDir dir;
    CPUStats::Sources sources;
    sources.procRoot = dir.path();
    sources.netDevPath = dir.file("dev");
    sources.statPath = dir.file("stat");
    CPUStats stats(sources);
    ASSERT_EQ(mkdir(dir.file("100").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("100/status").c_str(), 0600), 0);
    stats.addVelk("me", 100);
    std::thread sampler([&] { stats.updateStats(); });
    // Opening the writing end waits for the sampler to open the reading end.
    int fd = open(dir.file("100/status").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    stats.addVelk("me", 200);  // the restart
    const std::string status = "Name:\tvelk\nVmRSS:\t    2048 kB\nThreads:\t7\n";
    EXPECT_EQ(write(fd, status.data(), status.size()), static_cast<ssize_t>(status.size()));
    close(fd);
    sampler.join();
    VelkStats record;
    ASSERT_TRUE(stats.velkStats("me", record));
    EXPECT_EQ(record.pid, 200);
    EXPECT_EQ(record.status.vmRss, 0u);
    EXPECT_EQ(record.status.threads, 0);
}

}  // namespace
