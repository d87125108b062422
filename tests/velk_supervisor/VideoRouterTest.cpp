// The GPU router: least-loaded assignment with multiset ordering, re-scoring,
// detaching, the no-GPU error and the balancing score.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "SupervisorTestKit.h"
#include "video/VideoRouter.h"

namespace {
const std::string kGpu0 = "00000000:01:00.0";
const std::string kGpu1 = "00000000:02:00.0";

// Bus ids in score order, with their sums.
std::vector<std::pair<std::string, uint64_t>> scoreOrder(const VideoRouter& router) {
    std::vector<std::pair<std::string, uint64_t>> order;
    // Iterating the ordered index yields the GPUs from lowest to highest finalScore, so the first
    // pair is the GPU that the next new instance should get.
    for (const NvidiaVideoEntry& e : router.devices().get<NvidiaVideoOrderedTag>())
        order.emplace_back(e.pciBusId, e.finalScore);
    return order;
}

// The fixture adds kGpu0 before kGpu1, and each test starts with both GPUs at a sum of 0.
class TwoGpuRouter : public ::testing::Test {
protected:
    void SetUp() override {
        router.addDevice(kGpu0);
        router.addDevice(kGpu1);
    }
    VideoRouter router;
};
}  // namespace

TEST_F(TwoGpuRouter, BalancesThreeInstancesLikeAMultiset) {
    svtest::LogCapture log;
    // Each test here that calls nvidiaAttach or detach takes router.mutex() first and holds it
    // until the test ends; the startup test below does not take it.
    std::lock_guard<std::mutex> lock(router.mutex());
    EXPECT_EQ(router.nvidiaAttach("a", 100), kGpu0);
    // Both GPUs started at 0 and "a" went to kGpu0, so kGpu0 now holds 100 and the idle kGpu1
    // leads the order with 0.
    EXPECT_EQ(scoreOrder(router), (std::vector<std::pair<std::string, uint64_t>>{{kGpu1, 0}, {kGpu0, 100}}));
    EXPECT_EQ(router.nvidiaAttach("b", 100), kGpu1);
    // Equal sums: GPU 1 keeps its place in front.
    EXPECT_EQ(scoreOrder(router),
              (std::vector<std::pair<std::string, uint64_t>>{{kGpu1, 100}, {kGpu0, 100}}));
    // Both GPUs are at 100 and kGpu1 is in front, so "c" joins it: 100 + 50 = 150, which puts
    // kGpu0 back in front.
    EXPECT_EQ(router.nvidiaAttach("c", 50), kGpu1);
    EXPECT_EQ(scoreOrder(router),
              (std::vector<std::pair<std::string, uint64_t>>{{kGpu0, 100}, {kGpu1, 150}}));
    // Each log line shows the attached instance's own score, not the GPU's total; "c" logs 50
    // while its GPU holds 150.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Assign nvidia (a => 00000000:01:00.0), balancing score: 100",
                                  "Assign nvidia (b => 00000000:02:00.0), balancing score: 100",
                                  "Assign nvidia (c => 00000000:02:00.0), balancing score: 50",
                              }));
}

TEST_F(TwoGpuRouter, ReattachAndDetachChangeOnlyTheirOwnGpu) {
    std::lock_guard<std::mutex> lock(router.mutex());
    router.nvidiaAttach("a", 100);
    router.nvidiaAttach("b", 70);
    // Re-attaching keeps the GPU, even when another GPU is now lower.
    EXPECT_EQ(router.nvidiaAttach("a", 130), kGpu0);
    EXPECT_EQ(scoreOrder(router), (std::vector<std::pair<std::string, uint64_t>>{{kGpu1, 70}, {kGpu0, 130}}));
    // Dropping "a" to 20 moves kGpu0 ahead of kGpu1's 70, and the assignment record holds the new
    // score.
    EXPECT_EQ(router.nvidiaAttach("a", 20), kGpu0);
    EXPECT_EQ(scoreOrder(router), (std::vector<std::pair<std::string, uint64_t>>{{kGpu0, 20}, {kGpu1, 70}}));
    EXPECT_EQ(router.assignments().at("a").score, 20u);

    // Detaching a name that was never attached throws nothing and leaves every sum as it was.
    router.detach("nobody");
    EXPECT_EQ(scoreOrder(router), (std::vector<std::pair<std::string, uint64_t>>{{kGpu0, 20}, {kGpu1, 70}}));
    // Removing "b" takes its 70 off kGpu1, which drops to 0 and moves ahead of kGpu0's 20.
    router.detach("b");
    EXPECT_EQ(scoreOrder(router), (std::vector<std::pair<std::string, uint64_t>>{{kGpu1, 0}, {kGpu0, 20}}));
    EXPECT_EQ(router.assignments().count("b"), 0u);
    // A detached instance comes back as new: to the least loaded GPU.
    EXPECT_EQ(router.nvidiaAttach("b", 5), kGpu1);
}

TEST(VideoRouter, RefusesToAttachWithoutGpus) {
    VideoRouter router;
    std::lock_guard<std::mutex> lock(router.mutex());
    try {
        router.nvidiaAttach("tv1", 10);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "There are not any nvidia cards to attach config name in Video Router");
    }
    // A refused attach records no assignment, and detaching that name afterwards does not throw.
    EXPECT_TRUE(router.assignments().empty());
    router.detach("tv1");
}

TEST(VideoRouter, StartupWithoutNvmlIsAnError) {
    VideoRouter router;
    try {
        // Startup is called here without NVML being loaded, so it throws.
        router.nvidiaStartup();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "NVML library was not loaded for Video Router");
    }
}

namespace {
// If the text fails to parse, the failure is reported through EXPECT_TRUE with the reader's
// errors, and the value is still returned so the test can go on.
Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}
}  // namespace

TEST(VideoRouterScore, SumsNvidiaOutputs) {
    // The first case traces the sum: 1920*1080*25 = 51840000, and the 720p output with frame rate
    // 0 is counted at 25, giving 1280*720*25 = 23040000, for a total of 74880000. Two processors
    // give 2*3*5 + 1*1*1 = 31.
    struct Case {
        const char* what;
        const char* document;
        uint64_t score;
    } cases[] = {
        {"example: 25 fps and frame rate 0",
         R"({"stream_processors":[{"outputs":[
              {"output_codec":{"engine":"nvidia","resolution":{"width":1920,"height":1080},"framerate":25}},
              {"output_codec":{"engine":"nvidia","resolution":{"width":1280,"height":720},"framerate":0}}]}]})",
         74880000},
        {"no frame rate counts 25", R"({"stream_processors":[{"outputs":[
              {"output_codec":{"engine":"nvidia","resolution":{"width":10,"height":10}}}]}]})",
         2500},
        {"other engines add nothing", R"({"stream_processors":[{"outputs":[
              {"output_codec":{"engine":"x264","resolution":{"width":1920,"height":1080},"framerate":25}},
              {"output_codec":{"resolution":{"width":1920,"height":1080},"framerate":25}}]}]})",
         0},
        {"several processors", R"({"stream_processors":[
              {"outputs":[{"output_codec":{"engine":"nvidia","resolution":{"width":2,"height":3},"framerate":5}}]},
              {"outputs":[{"output_codec":{"engine":"nvidia","resolution":{"width":1,"height":1},"framerate":1}}]}]})",
         31},
        {"absent arrays", R"({"stream_processors":[{}]})", 0},
        {"empty document", "{}", 0},
        {"each product wraps at 2^32", R"({"stream_processors":[{"outputs":[
              {"output_codec":{"engine":"nvidia","resolution":{"width":65536,"height":65536},"framerate":2}},
              {"output_codec":{"engine":"nvidia","resolution":{"width":65536,"height":1024},"framerate":64}}]}]})",
         0},
        {"sum does not wrap", R"({"stream_processors":[{"outputs":[
              {"output_codec":{"engine":"nvidia","resolution":{"width":65535,"height":65535},"framerate":1}},
              {"output_codec":{"engine":"nvidia","resolution":{"width":65535,"height":65535},"framerate":1}}]}]})",
         2ull * 65535 * 65535},
    };
    // In the wrap case, 65536*65536*2 and 65536*1024*64 are both 2^32 or more and come out as 0.
    // In the next case, 65535*65535 = 4294836225 stays below 2^32, and twice that still fits in
    // the 64-bit sum.
    for (const Case& c : cases)
        EXPECT_EQ(VideoRouter::getNvidiaScore(parse(c.document)), c.score) << c.what;
}

// A negative width and a string width both make getNvidiaScore throw instead of yielding a score.
TEST(VideoRouterScore, RejectsValuesThatAreNotUnsignedNumbers) {
    const char* documents[] = {
        R"({"stream_processors":[{"outputs":[{"output_codec":{"engine":"nvidia","resolution":{"width":-1,"height":2}}}]}]})",
        R"({"stream_processors":[{"outputs":[{"output_codec":{"engine":"nvidia","resolution":{"width":"wide","height":2}}}]}]})",
    };
    for (const char* document : documents)
        EXPECT_ANY_THROW(VideoRouter::getNvidiaScore(parse(document))) << document;
}
