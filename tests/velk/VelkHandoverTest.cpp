// Live channels across a hand-over of the supervisor to a new image of its program: the same velk
// processes, UDP outputs whose time stamps run on without a gap, the API answering again with the same
// history, and a channel killed afterwards started again by the new image.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "VelkRig.h"

using namespace velktest;
using svtest::waitUntil;

namespace {

// A looping real-time channel at 25 pictures a second, its video to `port` over UDP.
std::string channel(const std::string& name, const std::string& clip, unsigned short port) {
    return instance(
        name,
        R"({"inputs": [{"url": ")" + clip +
            R"(", "loop": true, "realtime": true}], "stream_processors": [{"input": 0, "outputs": [)"
            R"({"id": "v", "output_codec": {"engine": "nvidia", "codec": "h264", "resolution": )"
            R"({"width": 160, "height": 96}, "framerate": 25, "bitrate": 200000}}]}], )"
            R"("output_muxers": [{"url": "udp://127.0.0.1:)" +
            std::to_string(port) + R"(", "outputs": ["v"], "audio": false}]})",
        R"("force_restart": true)");
}

// The largest step between consecutive video time stamps (90 kHz).
int64_t largestStep(const std::vector<int64_t>& timestamps) {
    int64_t largest = 0;
    for (size_t i = 1; i < timestamps.size(); ++i) {
        largest = std::max(largest, timestamps[i] - timestamps[i - 1]);
    }
    return largest;
}

uint64_t progressOf(VelkRig& rig, const std::string& name) {
    return rig.stats(name)["progress"].asUInt64();
}

}  // namespace

TEST(VelkHandoverTest, ChannelsStayOnAirAcrossAHandover) {
    VelkRig rig;
    // Long enough not to loop while the outputs are captured: the step at a loop is the input's, not ours.
    const std::string clip = rig.clip("clip.mp4", 8, "320x240");
    auto one = std::make_unique<UdpCapture>(rig.file("one.ts"));
    auto two = std::make_unique<UdpCapture>(rig.file("two.ts"));
    rig.save("[" + channel("one", clip, one->port()) + ", " + channel("two", clip, two->port()) + "]");
    ASSERT_TRUE(waitUntil([&] { return progressOf(rig, "one") > 25 && progressOf(rig, "two") > 25; }))
        << rig.log();
    const Json::Value before[] = {rig.status("one"), rig.status("two")};

    kill(rig.supervisorPid(), SIGUSR2);
    ASSERT_TRUE(waitUntil([&] { return rig.listenerOfImage(2); })) << rig.log();
    EXPECT_NE(rig.log().find("Took over 2 instances from the previous program image"), std::string::npos);
    // The API answers again, with the same session, processes and history.
    const char* names[] = {"one", "two"};
    for (size_t i = 0; i < 2; ++i) {
        const Json::Value after = rig.status(names[i]);
        EXPECT_EQ(after["pid"], before[i]["pid"]) << names[i];
        EXPECT_EQ(after["start_time"], before[i]["start_time"]) << names[i];
        EXPECT_EQ(after["restarts"], 0) << names[i];
        EXPECT_EQ(after["state"], "running") << names[i];
    }
    // Two more seconds on air after the hand-over.
    const uint64_t progress = progressOf(rig, "one");
    ASSERT_TRUE(waitUntil([&] { return progressOf(rig, "one") > progress + 50; })) << rig.log();
    one.reset();
    two.reset();
    for (const char* name : names) {
        const std::vector<int64_t> timestamps = videoTimestamps(rig.file(std::string(name) + ".ts"));
        EXPECT_GT(timestamps.size(), 75u) << name;
        EXPECT_LE(largestStep(timestamps), 2 * 3600) << name;  // never more than two pictures apart
    }

    // The new image supervises them: a killed channel is started again.
    const pid_t killed = rig.pid("one");
    kill(killed, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return rig.pid("one") > 0 && rig.pid("one") != killed; })) << rig.log();
    EXPECT_EQ(rig.status("one")["unplanned_restarts"], 1);
    EXPECT_EQ(rig.pid("two"), before[1]["pid"].asInt());
}
