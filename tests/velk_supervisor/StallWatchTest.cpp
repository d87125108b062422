// The stall watch as a table: what each round's answers make of an instance
// whose clock started at its configuration fetch.
#include <gtest/gtest.h>

#include "process/StallWatch.h"

namespace {

using std::chrono::seconds;

// One observe call: when it happens and what the instance answered.
struct Round {
    int at;              // seconds after the first round
    const char* answer;  // JSON text, or "ERROR: ..." for a failed call
};

// One instance, named tv1 with pid 42. Only the stalls returned by the last round are checked
// against reason.
struct Case {
    const char* what;
    unsigned timeout;
    bool configFetched;
    std::vector<Round> rounds;
    const char* reason;  // what the last round reports; "" for nothing
};

// Text beginning "ERROR: " becomes a JSON string standing for a failed call. Everything else is
// parsed as JSON, so "null" gives a null value, which the cases treat as an answer.
Json::Value answerOf(const char* text) {
    if (std::string(text).rfind("ERROR: ", 0) == 0) {
        return Json::Value(text);
    }
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

TEST(StallWatch, JudgesProgressAndAnswersAgainstTheTimeout) {
    const Case cases[] = {
        {"progressing",
         10,
         true,
         {{0, R"({"progress": 0})"}, {6, R"({"progress": 9})"}, {12, R"({"progress": 20})"}},
         ""},
        {"progress stopped",
         10,
         true,
         {{0, R"({"progress": 5})"}, {4, R"({"progress": 9})"}, {14, R"({"progress": 9})"}},
         "Velk stalled: no encoded picture for 10 s"},
        {"not yet for long enough",
         10,
         true,
         {{0, R"({"progress": 5})"}, {4, R"({"progress": 9})"}, {13, R"({"progress": 9})"}},
         ""},
        {"never progressed",
         10,
         true,
         {{0, R"({"progress": 0})"}, {10, R"({"progress": 0})"}},
         "Velk stalled: no encoded picture for 10 s"},
        {"no answer",
         30,
         true,
         {{0, R"({"progress": 1})"}, {5, "ERROR: no reply"}, {35, "ERROR: no reply"}},
         "Velk does not answer for 30 s"},
        {"answers without progress", 10, true, {{0, R"({"name_id": "x"})"}, {30, R"({"name_id": "x"})"}}, ""},
        {"an empty answer is an answer", 10, true, {{0, "null"}, {30, "null"}}, ""},
        {"off", 0, true, {{0, R"({"progress": 1})"}, {100, "ERROR: no reply"}}, ""},
        {"configuration not fetched yet", 10, false, {{0, "ERROR: no reply"}, {100, "ERROR: no reply"}}, ""},
    };
    for (const Case& c : cases) {
        StallWatch watch;
        // The test's own clock starts 1000 s past the epoch.
        const auto start = StallWatch::Clock::time_point() + seconds(1000);
        std::vector<StallWatch::Stall> stalls;
        for (const Round& round : c.rounds) {
            // The arguments are the configured instance (name, pid, fetched, timeout), the pids
            // this round asked, the answers by name, and the time. In "progress stopped", progress
            // is 9 from 4 s onward, so at 14 s it has not moved for 10 s, the timeout; at 13 s
            // only 9 s have passed.
            stalls = watch.observe({{"tv1", 42, c.configFetched, seconds(c.timeout)}}, {{"tv1", 42}},
                                   {{"tv1", answerOf(round.answer)}}, start + seconds(round.at));
        }
        // An empty reason means the last round must report nothing.
        if (*c.reason == '\0') {
            EXPECT_TRUE(stalls.empty()) << c.what;
        } else {
            ASSERT_EQ(stalls.size(), 1u) << c.what;
            EXPECT_EQ(stalls[0].name, "tv1") << c.what;
            EXPECT_EQ(stalls[0].pid, 42) << c.what;
            EXPECT_EQ(stalls[0].reason, c.reason) << c.what;
        }
    }
}

// Reported once per process; a new process starts a new clock.
TEST(StallWatch, ReportsAProcessOnceAndANewOneAfresh) {
    StallWatch watch;
    const auto t0 = StallWatch::Clock::time_point() + seconds(1000);
    const std::map<std::string, Json::Value> failed = {{"tv1", "ERROR: no reply"}};
    // Every round gets the same failed call with a 5 s timeout, so only the time and the pid vary.
    auto at = [&](int s, pid_t pid) {
        return watch.observe({{"tv1", pid, true, seconds(5)}}, {{"tv1", pid}}, failed, t0 + seconds(s));
    };
    EXPECT_TRUE(at(0, 42).empty());
    EXPECT_EQ(at(5, 42).size(), 1u);
    // Same pid, already reported, so no second report.
    EXPECT_TRUE(at(7, 42).empty());
    // A new pid restarts the clock, so its report comes at 13 s, 8 + 5.
    EXPECT_TRUE(at(8, 43).empty());
    EXPECT_EQ(at(13, 43).size(), 1u);
    // A process the round did not ask (it started meanwhile) is not judged.
    EXPECT_TRUE(watch.observe({{"tv1", 44, true, seconds(5)}}, {}, {}, t0 + seconds(100)).empty());
}

}  // namespace
