// "/stat.json" without a session: sampling at most once a second, no instances.
#include <qarn/QarnJson.h>

#include <chrono>

#include "WebApiFixture.h"

using namespace webtest;

namespace {

// Text in /proc/net/dev layout with one interface, eth9, whose first number (received bytes) is
// rx.
std::string netDev(uint64_t rx) {
    return "Inter-|   Receive |  Transmit\n face |bytes    packets errs drop fifo frame compressed "
           "multicast|bytes\n"
           "  eth9: " +
           std::to_string(rx) + " 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n";
}

class WebStatisticsTest : public WebApiFixture {
protected:
    void SetUp() override {
        WebApiFixture::SetUp();
        // Sampling is pointed at a temporary file before startServer.
        _statsSources.netDevPath = _dir.file("net_dev");
        svtest::writeFile(_statsSources.netDevPath, netDev(1000));
        startServer();
    }
    Json::Value statistics() {
        std::string answer = request(get("/stat.json"));
        // 17 is the length of "HTTP/1.1 200 OK\r\n". The body starts after the first blank line.
        EXPECT_EQ(answer.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << answer;
        return qarnToJson(answer.substr(answer.find("\r\n\r\n") + 4));
    }
    uint64_t rxBytes(const Json::Value& stats) {
        return stats["platform"]["interfaces"]["eth9"]["rx"]["bytes"].asUInt64();
    }
};

TEST_F(WebStatisticsTest, SamplesAtMostOnceASecond) {
    auto start = std::chrono::steady_clock::now();
    Json::Value first = statistics();
    svtest::writeFile(_statsSources.netDevPath, netDev(2000));
    Json::Value second = statistics();
    // Only when both requests came within 900 ms must the second reuse the first sample. A slow
    // run may cross the second.
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900)) {
        EXPECT_EQ(rxBytes(second), 1000u);
        EXPECT_EQ(second["platform"]["interfaces"], first["platform"]["interfaces"]);
    }
    // The first sample has no earlier one to compare with, so its bitrate is 0.
    EXPECT_EQ(first["platform"]["interfaces"]["eth9"]["rx"]["bitrate"].asInt(), 0);
    // A later request takes a new sample.
    EXPECT_TRUE(svtest::waitUntil([&] { return rxBytes(statistics()) == 2000u; }));
    EXPECT_TRUE(first["instances"].isArray());
    EXPECT_EQ(first["instances"].size(), 0u);
    EXPECT_TRUE(first["hardware"].isNull());
    // The answer has exactly these three top-level keys, in sorted order.
    EXPECT_EQ(first.getMemberNames(), (std::vector<std::string>{"hardware", "instances", "platform"}));
}

}  // namespace
