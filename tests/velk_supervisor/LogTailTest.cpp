// The last lines of a file, read from its end: line feeds at block edges, a
// line still being written, byte budgets, files that are not regular files,
// and a log far larger than what is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SupervisorTestKit.h"
#include "web/LogTail.h"

using svtest::TempDir;
using svtest::writeFile;

namespace {

typedef std::vector<std::string> Lines;

std::string numberedLines(int from, int to, const std::string& filler = "") {
    std::string text;
    for (int i = from; i <= to; ++i) {
        text += "line " + std::to_string(i) + filler + "\n";
    }
    return text;
}

Lines numbered(int from, int to, const std::string& filler = "") {
    Lines lines;
    for (int i = from; i <= to; ++i) {
        lines.push_back("line " + std::to_string(i) + filler);
    }
    return lines;
}

TEST(LogTailTest, LastLinesOfSmallFiles) {
    struct Case {
        const char* what;
        std::string content;
        size_t count;
        Lines lines;
        bool truncated;
    };
    const std::string filler(100, 'x');  // 64 KiB blocks end inside lines
    const Case cases[] = {
        {"empty file", "", 5, {}, false},
        {"one line without a feed", "only", 5, {"only"}, false},
        {"one line with a feed", "only\n", 5, {"only"}, false},
        {"a lone feed is one empty line", "\n", 5, {""}, false},
        {"empty lines kept", "a\n\nb\n\n", 5, {"a", "", "b", ""}, false},
        {"exactly as many lines", "a\nb\nc\n", 3, {"a", "b", "c"}, false},
        {"more lines than asked", "a\nb\nc\nd\n", 2, {"c", "d"}, true},
        {"last line still being written", "a\nb\npart", 2, {"b", "part"}, true},
        {"carriage returns stay", "a\r\nb\r\n", 5, {"a\r", "b\r"}, false},
        {"many blocks", numberedLines(1, 3000, filler), 1000, numbered(2001, 3000, filler), true},
        {"all of many blocks", numberedLines(1, 1500, filler), 1000, numbered(501, 1500, filler), true},
        {"fewer lines than asked across blocks", numberedLines(1, 900, filler), 1000,
         numbered(1, 900, filler), false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.file("log");
        writeFile(path, c.content);
        LogTail tail = readLogTail(path, c.count);
        EXPECT_EQ(tail.error, "") << c.what;
        EXPECT_EQ(tail.lines, c.lines) << c.what;
        EXPECT_EQ(tail.truncated, c.truncated) << c.what;
    }
}

TEST(LogTailTest, ByteBudgetCutsTheFirstLine) {
    TempDir dir;
    const std::string path = dir.file("log");
    writeFile(path, std::string(300, 'a') + "\n" + std::string(50, 'b') + "\nlast\n");
    // The last 60 bytes: "last", the whole b line and the a line's last 3 bytes.
    LogTail tail = readLogTail(path, 10, 60);
    EXPECT_EQ(tail.lines, (Lines{std::string(3, 'a'), std::string(50, 'b'), "last"}));
    EXPECT_TRUE(tail.truncated);

    // One long line without any feed.
    writeFile(path, std::string(100000, 'z'));
    tail = readLogTail(path, 200, 1000);
    EXPECT_EQ(tail.lines, Lines{std::string(1000, 'z')});
    EXPECT_TRUE(tail.truncated);
}

TEST(LogTailTest, FilesThatCannotBeShown) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* error;
    } cases[] = {
        {dir.file("missing"), "No such file or directory"},
        {dir.path(), "Not a regular file"},
        {dir.file("fifo"), "Not a regular file"},  // must not wait for a writer
        {"/dev/zero", "Not a regular file"},       // would never end
        {dir.file("missing/below"), "No such file or directory"},
    };
    for (const Case& c : cases) {
        LogTail tail = readLogTail(c.path, 10);
        EXPECT_EQ(tail.error, c.error) << c.path;
        EXPECT_TRUE(tail.lines.empty()) << c.path;
    }
}

TEST(LogTailTest, FileBeingWritten) {
    TempDir dir;
    const std::string path = dir.file("log");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto append = [fd](const std::string& text) {
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    };
    append("first\nsec");
    EXPECT_EQ(readLogTail(path, 10).lines, (Lines{"first", "sec"}));
    append("ond\nthird\n");
    EXPECT_EQ(readLogTail(path, 10).lines, (Lines{"first", "second", "third"}));
    append("fourth");
    EXPECT_EQ(readLogTail(path, 2).lines, (Lines{"third", "fourth"}));
    close(fd);
}

// A 1 GiB log (sparse: only its end holds lines) answers its last lines; the
// time it takes is measured by the log tail benchmark, not here.
TEST(LogTailTest, EndOfAHugeLog) {
    TempDir dir;
    const std::string path = dir.file("huge.log");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const off_t size = off_t(1) << 30;
    ASSERT_EQ(ftruncate(fd, size), 0);
    const std::string end = "\n" + numberedLines(1, 500);
    ASSERT_EQ(pwrite(fd, end.data(), end.size(), size), ssize_t(end.size()));
    close(fd);
    LogTail tail = readLogTail(path, 200);
    EXPECT_EQ(tail.lines, numbered(301, 500));
    EXPECT_TRUE(tail.truncated);
}

}  // namespace
