// The shared settings, failure injection and counters of the soft libraries. Counter tests run in a
// forked child so that each sees only its own counters.
#include <QarnSoftNv.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ChildProgram.h"
#include "TempDir.h"

namespace {

using testkit::readFile;

// Runs `body` in a child process that then exits normally; returns its exit status.
template <typename F>
int inChild(F body) {
    // fork() gives the child its own copy of the process, so the counters and environment that
    // `body` changes stay in the child, and the parent's counters stay as they were.
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // std::exit runs the normal exit path, and the counter test expects the counters file to
        // be written there. A body that calls std::exit(3) itself reports 3 instead of 0.
        std::exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal yields -1, so an ASSERT_EQ against 0 also fails when the child
    // crashes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SoftNvCommonTest, SettingsReadTheEnvironmentWhenAsked) {
    // Hex is accepted: "0x20" reads as 32. A value with trailing junk such as "12abc" falls back
    // to the integer default 7, while the string form still returns it as written. An empty value
    // counts as unset.
    setenv("QARN_SOFT_TEST_VALUE", "0x20", 1);
    EXPECT_EQ(qarnSoftSettingInt("QARN_SOFT_TEST_VALUE", 7), 32);
    setenv("QARN_SOFT_TEST_VALUE", "12abc", 1);
    EXPECT_EQ(qarnSoftSettingInt("QARN_SOFT_TEST_VALUE", 7), 7);
    EXPECT_STREQ(qarnSoftSetting("QARN_SOFT_TEST_VALUE", "d"), "12abc");
    setenv("QARN_SOFT_TEST_VALUE", "", 1);
    EXPECT_STREQ(qarnSoftSetting("QARN_SOFT_TEST_VALUE", "d"), "d");
    unsetenv("QARN_SOFT_TEST_VALUE");
    EXPECT_EQ(qarnSoftSettingInt("QARN_SOFT_TEST_VALUE", -3), -3);
}

TEST(SoftNvCommonTest, NamedCallFailsOnItsNthUse) {
    // Each entry reads name:use:code, and the list is only read on qarnSoftReload(). callA is
    // listed twice, so it gets two triggers. "callC:0:1" names a zeroth use, "callD:x:1" has a
    // non-numeric use, "callE:1" lacks a code and "broken" has no fields, and the test expects
    // none of these four to ever fail.
    setenv("QARN_SOFT_FAIL", "callA:2:5,callB_v2:1:7,callA:4:-9,broken,callC:0:1,callD:x:1,callE:1", 1);
    qarnSoftReload();
    int code = 0;
    // Expected code for each of callA's first five uses: the 2nd fails with 5, the 4th with -9,
    // and the rest pass, leaving code at 0.
    const int expectedA[] = {0, 5, 0, -9, 0};
    for (int use = 0; use < 5; ++use) {
        code = 0;
        int failed = qarnSoftShouldFail("callA", &code);
        EXPECT_EQ(failed != 0, expectedA[use] != 0) << "use " << use + 1;
        EXPECT_EQ(code, expectedA[use]);
    }
    // Every query counts as a use, whether it fails or not, so five queries give a count of 5.
    EXPECT_EQ(qarnSoftCallCount("callA"), 5);
    EXPECT_TRUE(qarnSoftShouldFail("callB", &code));  // the ABI suffix names the same call
    EXPECT_EQ(code, 7);
    EXPECT_FALSE(qarnSoftShouldFail("callB", &code));
    for (const char* never : {"callC", "callD", "callE", "broken"})
        EXPECT_FALSE(qarnSoftShouldFail(never, &code)) << never;

    // Reloading rereads the same variable and zeroes the use counts, so callA again passes once
    // and then fails.
    qarnSoftReload();  // counts restart
    EXPECT_EQ(qarnSoftCallCount("callA"), 0);
    EXPECT_FALSE(qarnSoftShouldFail("callA", &code));
    EXPECT_TRUE(qarnSoftShouldFail("callA", &code));
    unsetenv("QARN_SOFT_FAIL");
    qarnSoftReload();
    EXPECT_FALSE(qarnSoftShouldFail("callA", &code));
}

// Each part runs in its own child, so it starts from empty counters and its exit-time write cannot
// touch the parent.
TEST(SoftNvCommonTest, CountersAreWrittenAtExitSortedByName) {
    const testkit::TempDir dir("qarn-softnv-");
    const std::string path = dir.file("counters.txt");
    ASSERT_EQ(inChild([&] {
                  qarnSoftCounterAdd("nvenc.sessions.opened", 2);
                  qarnSoftCounterAdd("cuda.mem.allocs", 5);
                  qarnSoftCounterAdd("cuda.mem.allocs", -1);
                  qarnSoftCounterAdd("cuda.copy.dtoh.bytes", 1 << 20);
                  if (qarnSoftCounterGet("cuda.mem.allocs") != 4 || qarnSoftCounterGet("never") != 0)
                      std::exit(3);
                  // The file variable is set after counting and only just before exit, and the
                  // test still expects the file, so it is read when the process exits.
                  setenv("QARN_SOFT_COUNTERS_FILE", path.c_str(), 1);
              }),
              0);
    // One "name value" line per counter, sorted by name rather than by first use. The 1 << 20
    // bytes appear as 1048576, and allocs as 5 - 1 = 4.
    EXPECT_EQ(readFile(path), "cuda.copy.dtoh.bytes 1048576\ncuda.mem.allocs 4\nnvenc.sessions.opened 2\n");

    // Reset keeps the names at zero; an explicit dump writes the same format.
    const std::string second = dir.file("dump.txt");
    ASSERT_EQ(
        inChild([&] {
            qarnSoftCounterAdd("b", 1);
            qarnSoftCounterAdd("a", 1);
            // Reset zeroes the values but keeps the names, so "b" is still listed as "b 0" after
            // only "a" is counted again.
            qarnSoftCountersReset();
            qarnSoftCounterAdd("a", 3);
            // A dump returns 0 on success and -1 when the file cannot be created, as under a
            // missing directory.
            if (qarnSoftCountersDump(second.c_str()) != 0 || qarnSoftCountersDump("/nonexistent/x") != -1)
                std::exit(3);
        }),
        0);
    EXPECT_EQ(readFile(second), "a 3\nb 0\n");

    // Nothing counted still leaves an (empty) file.
    const std::string third = dir.file("empty.txt");
    // The child counts nothing but sets the path, so the file at exit exists and holds no lines.
    ASSERT_EQ(inChild([&] { setenv("QARN_SOFT_COUNTERS_FILE", third.c_str(), 1); }), 0);
    EXPECT_EQ(access(third.c_str(), F_OK), 0);
    EXPECT_EQ(readFile(third), "");
}

}  // namespace
