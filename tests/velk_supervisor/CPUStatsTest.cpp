// Sampling of the host statistics: averages, bit rates, instance records and
// the GPU members from the soft NVML.
#include "CPUStats.h"

#include <gtest/gtest.h>
#include <qarn/QarnJson.h>
#include <unistd.h>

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

}  // namespace
