/*
 * Tests how the scoped log guard builds and routes one log line. Text written through getStdStream
 * is emitted with a level prefix and a "[basename:line]" position, either when the guard is
 * destroyed or when flushStream is called. LogCapture points both logger descriptors at pipes, and
 * stripTime removes the local time, so each line can be compared byte for byte. Error and fatal
 * levels go to the error descriptor and the other levels to the log descriptor. The tests also
 * check that empty streams write nothing, that formatting does not carry into the next guard, and
 * that concurrent guards produce whole lines.
 */
#include "QarnLogGuard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>
#include <vector>

#include "BuildExpectations.h"
#include "LogCapture.h"

namespace {

// The module bit adds the build's module name to the prefix, giving "[NVCSDK_12.1, INF]" instead
// of "[INF]" in the 12.1 build.
const QarnLoggerLevel kModule = QARN_NVCSDK_LOG_MODULE;

TEST(QarnLogGuardTest, ScopedGuardFlushesOneLineToTheLogDescriptor) {
    LogCapture capture;
    {
        QarnLogGuard guard(getQarnLogger(), QarnLogInfo | kModule, false, "/src/engine/VelkNvDecoder.cpp",
                           321);
        guard.getStdStream() << "Processor "
                             << "p1"
                             << ": Frame rate[" << 25 << "/" << 1 << " = " << 25.0 << " fps]";
    }
    // Only the basename of the path appears in the position, and the double 25.0 prints as "25"
    // under default stream formatting.
    EXPECT_EQ("[" TEST_MODULE_NAME ", INF] [VelkNvDecoder.cpp:321] Processor p1: Frame rate[25/1 = 25 fps]\n",
              stripTime(capture.log.drain()));
    EXPECT_EQ("", capture.error.drain());
}

TEST(QarnLogGuardTest, ErrorAndFatalLevelsGoToTheErrorDescriptor) {
    const struct {
        QarnLoggerLevel level;
        bool toError;
        const char* prefix;
    } cases[] = {
        {QarnLogError, true, "[ERR]"},
        {QarnLogFatal | kModule, true, "[" TEST_MODULE_NAME ", FTL]"},
        {QarnLogWarning | kModule, false, "[" TEST_MODULE_NAME ", WRN]"},
        {QarnLogDebug, false, "[DBG]"},
        {QarnLogTrace | kModule, false, "[" TEST_MODULE_NAME ", TRS]"},
        // 0x21 is tested as a mask: any error or fatal bit chooses the error descriptor.
        {QarnLogError | QarnLogFatal, true, "[???]"},
    };
    // Each case gets a fresh capture, so draining the other descriptor sees only this case's
    // output. The guard is built without a level, so nothing is written until flushStream is
    // called, and "a/b/c" shows as "c".
    for (const auto& c : cases) {
        LogCapture capture;
        QarnLogGuard guard(getQarnLogger());
        guard.getStdStream() << "text";
        guard.flushStream(c.level, false, "a/b/c", 7);
        const std::string expected = std::string(c.prefix) + " [c:7] text\n";
        EXPECT_EQ(expected, stripTime(c.toError ? capture.error.drain() : capture.log.drain())) << c.level;
        EXPECT_EQ("", c.toError ? capture.log.drain() : capture.error.drain()) << c.level;
    }
}

// Flushing an empty stream at positions 1 and 3 writes nothing. Flushing "first" at position 2
// also empties the stream, so position 4 writes only "second". The last guard never gets any text
// and writes nothing on destruction.
TEST(QarnLogGuardTest, EmptyStreamWritesNothingAndFlushEmptiesTheStream) {
    LogCapture capture;
    {
        QarnLogGuard guard(getQarnLogger());
        guard.flushStream(QarnLogInfo, false, "f.cpp", 1);
        guard.getStdStream() << "first";
        guard.flushStream(QarnLogInfo, false, "f.cpp", 2);
        guard.flushStream(QarnLogInfo, false, "f.cpp", 3);
        guard.getStdStream() << "second";
        guard.flushStream(QarnLogInfo, false, "f.cpp", 4);
    }
    { QarnLogGuard guard(getQarnLogger(), QarnLogInfo, false, "f.cpp", 5); }
    EXPECT_EQ("[INF] [f.cpp:2] first\n[INF] [f.cpp:4] second\n", stripTime(capture.log.drain()));
}

TEST(QarnLogGuardTest, FormattingOfOneLineDoesNotLeakIntoTheNext) {
    LogCapture capture;
    {
        QarnLogGuard guard(getQarnLogger(), QarnLogInfo, false, "f.cpp", 1);
        guard.getStdStream() << std::hex << std::setfill('0') << std::setw(4) << 255 << " " << std::fixed
                             << std::setprecision(1) << 2.25;
    }
    {
        QarnLogGuard guard(getQarnLogger(), QarnLogInfo, false, "f.cpp", 2);
        guard.getStdStream() << 255 << " " << 2.25;
    }
    EXPECT_EQ("[INF] [f.cpp:1] 00ff 2.2\n[INF] [f.cpp:2] 255 2.25\n", stripTime(capture.log.drain()));
}

TEST(QarnLogGuardTest, TheLoggerIsOneInstance) {
    EXPECT_EQ(getQarnLogger(), getQarnLogger());
}

// Lines composed piece by piece on several threads come out whole: the guard serialises them.
TEST(QarnLogGuardTest, ConcurrentLinesDoNotInterleave) {
    // mkstemp replaces the XXXXXX in place, so pattern then holds the real path that is used later
    // to read and unlink the file.
    char pattern[] = "/tmp/qarn_log_guard_XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    // Every write through this O_APPEND descriptor goes to the current end of the file, so writes
    // from different threads cannot overwrite each other. Any mixing inside a line could then only
    // come from the guard.
    const int appendFd = open(pattern, O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appendFd, 0);
    const int savedLog = qarnLoggerFileDescriptor;
    qarnLoggerFileDescriptor = appendFd;

    const int kThreads = 4;
    const int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread uses its own number as the source position and writes eight pieces per line,
        // so a line that mixes two threads matches no expected text.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                QarnLogGuard guard(getQarnLogger(), QarnLogInfo, false, "t.cpp", t);
                std::ostream& stream = guard.getStdStream();
                for (int piece = 0; piece < 8; ++piece) {
                    stream << "t" << t << "p" << piece << ";";
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The descriptor is restored only after every thread has joined, so no guard can write to it
    // after it is closed.
    qarnLoggerFileDescriptor = savedLog;
    close(appendFd);

    std::ifstream in(pattern);
    std::stringstream content;
    content << in.rdbuf();
    close(fd);
    unlink(pattern);

    std::vector<int> counts(kThreads, 0);
    std::istringstream lines(stripTime(content.str()));
    std::string line;
    // Each line must equal one thread's complete expected text, and each thread must account for
    // exactly 200 lines.
    while (std::getline(lines, line)) {
        bool matched = false;
        for (int t = 0; t < kThreads && !matched; ++t) {
            std::string expected = "[INF] [t.cpp:" + std::to_string(t) + "] ";
            for (int piece = 0; piece < 8; ++piece) {
                expected += "t" + std::to_string(t) + "p" + std::to_string(piece) + ";";
            }
            if (line == expected) {
                ++counts[t];
                matched = true;
            }
        }
        ASSERT_TRUE(matched) << line;
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(kLines, counts[t]);
    }
}

}  // namespace
