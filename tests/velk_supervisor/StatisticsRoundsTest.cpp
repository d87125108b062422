// The instances' statistics for "/stat.json": rounds shared by every caller,
// reused while fresh, failures logged once; and the calls themselves bounded
// by their time-out even when the bus daemon is stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "PrivateBus.h"
#include "SupervisorTestKit.h"
#include "dbus/InstanceStatisticsCalls.h"
#include "web/StatisticsRounds.h"

namespace {

using Target = StatisticsRounds::Target;
using std::chrono::milliseconds;

// Answers every bus name with its own statistics, except "hung", after the
// gate opens; counts the rounds.
struct FakeInstances {
    std::vector<InstanceStatisticsAnswer> operator()(const std::vector<std::string>& busNames, milliseconds) {
        ++calls;
        while (!open) {
            std::this_thread::yield();
        }
        std::vector<InstanceStatisticsAnswer> answers(busNames.size());
        for (size_t i = 0; i < busNames.size(); ++i) {
            if (busNames[i] == "com.qarn.velk.Core.hung") {
                answers[i].error = hungError;
            } else {
                answers[i].ok = true;
                answers[i].text = "{\"calls\": " + std::to_string(calls.load()) + "}";
            }
        }
        return answers;
    }
    std::atomic<int> calls{0};
    std::atomic<bool> open{true};
    std::string hungError = "no reply";
};

TEST(StatisticsRounds, ParallelCallersShareOneRoundAndAFreshOneIsReused) {
    svtest::LogCapture log;
    auto fake = std::make_shared<FakeInstances>();
    fake->open = false;
    StatisticsRounds rounds(
        [fake](const std::vector<std::string>& b, milliseconds t) { return (*fake)(b, t); },
        std::chrono::hours(1));
    const std::vector<Target> targets = {{"talker", 10}, {"hung", 11}};
    std::vector<std::shared_ptr<const StatisticsRounds::Answers>> got(10);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < got.size(); ++i) {
        callers.emplace_back([&, i] { got[i] = rounds.answers(targets); });
    }
    ASSERT_TRUE(svtest::waitUntil([&] { return fake->calls == 1; }));
    fake->open = true;
    for (auto& caller : callers) {
        caller.join();
    }
    // Those that came while it ran took its answers.
    EXPECT_EQ(rounds.rounds(), 1u);
    for (const auto& answers : got) {
        ASSERT_TRUE(answers);
        EXPECT_EQ(answers->at("hung"), "ERROR: no reply");
        EXPECT_TRUE(answers->at("talker").isObject());
    }
    EXPECT_EQ(log.count("Error while getting statistics, no reply from Velk \"hung\" (pid=11)"), 1u);
    // Fresh: no call at all, for the same instances or fewer.
    const unsigned long before = rounds.rounds();
    EXPECT_EQ(rounds.answers(targets), got.front());
    EXPECT_EQ(rounds.answers({{"talker", 10}}), got.front());
    EXPECT_EQ(rounds.rounds(), before);
    // An instance the latest round did not ask needs a round of its own.
    EXPECT_EQ(rounds.answers({{"new", 12}})->at("new")["calls"].isInt(), true);
    EXPECT_EQ(rounds.rounds(), before + 1);
    EXPECT_TRUE(rounds.answers({})->empty());
}

TEST(StatisticsRounds, AFailureIsLoggedOnceUntilItChanges) {
    svtest::LogCapture log;
    auto fake = std::make_shared<FakeInstances>();
    StatisticsRounds rounds(
        [fake](const std::vector<std::string>& b, milliseconds t) { return (*fake)(b, t); }, milliseconds(0));
    for (int i = 0; i < 5; ++i) {
        rounds.answers({{"hung", 7}});
    }
    fake->hungError = "other";
    rounds.answers({{"hung", 7}});
    EXPECT_EQ(rounds.rounds(), 6u);
    EXPECT_EQ(log.count("Error while getting statistics, no reply from Velk \"hung\" (pid=7)"), 1u);
    EXPECT_EQ(log.count("Error while getting statistics, other from Velk \"hung\" (pid=7)"), 1u);
}

// Thousands of calls into a stopped bus daemon fill the socket: every call
// still ends with its time-out, none waits for the daemon.
TEST(StatisticsRounds, AStoppedBusDaemonCostsTheTimeOutOnly) {
    PrivateBus bus;
    qarnDBusOpenStatistics(bus.address());
    std::vector<std::string> busNames;
    for (int i = 0; i < 5000; ++i) {
        busNames.push_back("com.qarn.velk.Core.instance_with_a_rather_long_name_" + std::to_string(i));
    }
    ASSERT_EQ(kill(bus.pid(), SIGSTOP), 0);
    for (int round = 0; round < 10; ++round) {
        std::vector<InstanceStatisticsAnswer> answers = qarnDBusCallStatistics(busNames, milliseconds(50));
        ASSERT_EQ(answers.size(), busNames.size());
        EXPECT_FALSE(answers.front().ok);
        EXPECT_FALSE(answers.back().ok);
    }
    kill(bus.pid(), SIGCONT);
}

}  // namespace
