// The launch result that "launchStatus" reads: never waits for an apply task.
#include "process/LaunchResult.h"

#include <gtest/gtest.h>

namespace {

Json::Value pids(const char* name, int pid) {
    Json::Value value(Json::objectValue);
    value[name] = pid;
    return value;
}

TEST(LaunchResultTest, PendingUntilTheLatestTaskFinishes) {
    LaunchResult result;
    result.set(pids("a", 1));
    EXPECT_FALSE(result.latest().pending);

    const uint64_t first = result.begin();
    LaunchResult::Snapshot snapshot = result.latest();
    EXPECT_TRUE(snapshot.pending);
    EXPECT_EQ(snapshot.value, pids("a", 1));  // the previous value meanwhile

    // A second save before the first task ended: only its result counts.
    const uint64_t second = result.begin();
    result.finish(first, pids("a", 2));
    EXPECT_TRUE(result.latest().pending);
    EXPECT_EQ(result.latest().value, pids("a", 1));
    result.finish(second, pids("a", 3));
    snapshot = result.latest();
    EXPECT_FALSE(snapshot.pending);
    EXPECT_EQ(snapshot.value, pids("a", 3));
    EXPECT_EQ(result.fetch(), pids("a", 3));
}

TEST(LaunchResultTest, FetchGivesUpAtItsDeadline) {
    LaunchResult result;
    result.set(pids("a", 1));
    result.begin();  // never finishes
    EXPECT_EQ(result.fetch(std::chrono::milliseconds(20)), pids("a", 1));
    EXPECT_TRUE(result.latest().pending);
}

}  // namespace
