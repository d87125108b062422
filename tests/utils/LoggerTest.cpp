// Whole-line checks of qarnLoggerPuts on pipes, sequenced-packet sockets (one packet per write) and
// pseudo-terminals, plus its syslog copy.
#include <qarn/QarnLogger.h>

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The library's syslog calls bind to these definitions of the test program, which record what would
// have reached the system log (the machine has no syslog daemon to ask). Both the plain entry point
// and the one that fortified builds call are covered.
namespace {
std::vector<std::pair<int, std::string>> gSyslog;

void recordSyslog(int priority, const char* fmt, va_list args) {
    char text[16384];
    vsnprintf(text, sizeof(text), fmt, args);
    gSyslog.emplace_back(priority, text);
}
}  // namespace

extern "C" void syslog(int priority, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    recordSyslog(priority, fmt, args);
    va_end(args);
}

extern "C" void __syslog_chk(int priority, int, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    recordSyslog(priority, fmt, args);
    va_end(args);
}

namespace {

const char* const kFile = "/src/some/dir/LoggerTest.cpp";

// Reads until `fd` has delivered `lines` newlines (generous timeout; nothing is expected to stall).
std::string readLines(int fd, int lines = 1) {
    std::string out;
    int seen = 0;
    while (seen < lines) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            break;
        char chunk[8192];
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            if (chunk[i] == '\n')
                ++seen;
        out.append(chunk, n);
    }
    return out;
}

// A pseudo-terminal in raw mode, so that the bytes written to the slave arrive unchanged.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        struct termios raw;
        memset(&raw, 0, sizeof(raw));
        cfmakeraw(&raw);
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
            master = slave = -1;
    }
    ~Pty() {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
};

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    int r() const { return fds[0]; }
    int w() const { return fds[1]; }
};

long long toMillis(const struct timeval& tv) {
    return tv.tv_sec * 1000LL + tv.tv_usec / 1000;
}

// Compares a line as "<head><time stamp><rest>": head and rest byte for byte, the stamp
// ("%Y-%m-%d %H:%M:%S.mmm", local time) against the clock read before and after the call.
void expectLine(const std::string& actual, const std::string& head, const std::string& rest,
                const struct timeval& before, const struct timeval& after) {
    const size_t stampLength = 23;
    ASSERT_GE(actual.size(), head.size() + stampLength) << actual;
    std::string stamp = actual.substr(head.size(), stampLength);
    std::string masked = actual.substr(0, head.size()) + "<time>" + actual.substr(head.size() + stampLength);
    EXPECT_EQ(masked, head + "<time>" + rest);
    ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << stamp;
    struct tm local;
    memset(&local, 0, sizeof(local));
    ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &local), nullptr);
    local.tm_isdst = -1;
    long long millis = mktime(&local) * 1000LL + atoi(stamp.c_str() + 20);
    EXPECT_LE(toMillis(before), millis);
    EXPECT_GE(toMillis(after), millis);
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { gSyslog.clear(); }
    void TearDown() override {
        qarnEnableLogToSyslog = false;
        qarnLogPrefixToken.clear();
        qarnLoggerFileDescriptor = 1;
        qarnErrorFileDescriptor = 2;
    }

    // Logs "hello 42" from line 77 of kFile and returns the captured line with the clock around it.
    std::string logOnce(int writeFd, int readFd, QarnLoggerLevel level, struct timeval* before,
                        struct timeval* after) {
        gettimeofday(before, nullptr);
        qarnLoggerPuts(writeFd, false, level, kFile, 77, "hello %d", 42);
        gettimeofday(after, nullptr);
        return readLines(readFd);
    }
};

TEST_F(LoggerTest, PlainFormatsOnAPipe) {
    for (std::string token : {"", "cam-1"}) {
        SCOPED_TRACE("token=" + token);
        qarnLogPrefixToken = token;
        Pipe p;
        struct timeval before, after;
        std::string line = logOnce(p.w(), p.r(), QarnLogInfo, &before, &after);
        expectLine(line, token.empty() ? "" : "qarn@" + token + " ", " [INF] [LoggerTest.cpp:77] hello 42\n",
                   before, after);
    }
}

TEST_F(LoggerTest, ColouredFormatsOnATerminal) {
    struct Case {
        std::string token;
        QarnLoggerLevel level;
        std::string head;  // everything before the time stamp
        std::string rest;  // everything after it
    };
    const std::vector<Case> cases = {
        {"", QarnLogInfo, "\033[0;32m", " [INF] [LoggerTest.cpp:77] hello 42\033[0m\n"},
        {"", 0x20000001, "\033[0;97m\033[41m", " [NVCSDK_12.1, ERR] [LoggerTest.cpp:77] hello 42\033[0m\n"},
        {"cam-1", QarnLogWarning, "\033[34mqarn@cam-1 \033[0m\033[0;33m",
         " [WRN] [LoggerTest.cpp:77] hello 42\033[0m\n"},
        {"cam-1", 0x40000008, "\033[0;97m\033[44mqarn@cam-1 \033[0m\033[0;97m\033[46m",
         " [NVML_CUDA_12.0, DBG] [LoggerTest.cpp:77] hello 42\033[0m\n"},
        {"cam-1", 0x10000020, "\033[1;97m\033[44mqarn@cam-1 \033[0m\033[1;97m\033[41m",
         " [NVCSDK_8.2, FTL] [LoggerTest.cpp:77] hello 42\033[0m\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("token=" + c.token + " level=" + std::to_string(c.level));
        qarnLogPrefixToken = c.token;
        Pty t;
        ASSERT_GE(t.master, 0);
        struct timeval before, after;
        std::string line = logOnce(t.slave, t.master, c.level, &before, &after);
        expectLine(line, c.head, c.rest, before, after);
    }
}

// Level words: prefix, terminal colour and syslog priority (facility LOG_USER plus severity).
TEST_F(LoggerTest, LevelTable) {
    struct Case {
        QarnLoggerLevel level;
        std::string prefix;
        std::string colour;
        int priority;
    };
    const std::vector<Case> cases = {
        {1, "[ERR]", "\033[0;31m", 11},
        {2, "[WRN]", "\033[0;33m", 12},
        {4, "[INF]", "\033[0;32m", 14},
        {8, "[DBG]", "\033[0;36m", 15},
        {16, "[TRS]", "\033[0;35m", 13},
        {32, "[FTL]", "\033[1;31m", 9},
        {0x10000001, "[NVCSDK_8.2, ERR]", "\033[0;97m\033[41m", 11},
        {0x20000001, "[NVCSDK_12.1, ERR]", "\033[0;97m\033[41m", 11},
        {0x30000001, "[NVCSDK_8.2, ERR]", "\033[0;97m\033[41m", 11},
        {0x60000002, "[NVCSDK_12.1, WRN]", "\033[0;97m\033[43m", 12},
        {0x40000004, "[NVML_CUDA_12.0, INF]", "\033[0;97m\033[42m", 14},
        {0x20000008, "[NVCSDK_12.1, DBG]", "\033[0;97m\033[46m", 15},
        {0x10000010, "[NVCSDK_8.2, TRS]", "\033[0;97m\033[45m", 13},
        {0x40000020, "[NVML_CUDA_12.0, FTL]", "\033[1;97m\033[41m", 9},
        {0x80000004, "[INF]", "\033[0;32m", 14},
        {0x80000000 | 0x20000001, "[NVCSDK_12.1, ERR]", "\033[0;97m\033[41m", 11},
        {3, "[???]", "\033[30m", 8},
        {0, "[???]", "\033[30m", 8},
        {64, "[???]", "\033[30m", 8},
        {0x20000003, "[???]", "\033[30m", 8},
        {0x80000000, "[???]", "\033[30m", 8},
    };
    qarnEnableLogToSyslog = true;
    for (const Case& c : cases) {
        SCOPED_TRACE("level=" + std::to_string(c.level));
        gSyslog.clear();
        Pty t;
        ASSERT_GE(t.master, 0);
        struct timeval before, after;
        std::string line = logOnce(t.slave, t.master, c.level, &before, &after);
        expectLine(line, c.colour, " " + c.prefix + " [LoggerTest.cpp:77] hello 42\033[0m\n", before, after);
        ASSERT_EQ(gSyslog.size(), 1u);
        EXPECT_EQ(gSyslog[0].first, c.priority);
        EXPECT_EQ(gSyslog[0].second, c.prefix + " [LoggerTest.cpp:77] hello 42");
    }
}

TEST_F(LoggerTest, SyslogCopyFollowsTheSwitches) {
    struct Case {
        bool enabled;
        bool noSyslog;
        std::string token;
        std::vector<std::pair<int, std::string>> expected;
    };
    const std::vector<Case> cases = {
        {false, false, "", {}},
        {false, true, "", {}},
        {true, true, "", {}},
        {true, false, "", {{11, "[ERR] [LoggerTest.cpp:9] disk 'a' gone"}}},
        {true, false, "cam-1", {{11, "qarn@cam-1 [ERR] [LoggerTest.cpp:9] disk 'a' gone"}}},
        {true, true, "cam-1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "enabled=" << c.enabled << " noSyslog=" << c.noSyslog << " token=" << c.token);
        gSyslog.clear();
        qarnEnableLogToSyslog = c.enabled;
        qarnLogPrefixToken = c.token;
        Pipe p;
        struct timeval before, after;
        gettimeofday(&before, nullptr);
        qarnLoggerPuts(p.w(), c.noSyslog, QarnLogError, "LoggerTest.cpp", 9, "disk '%s' gone", "a");
        gettimeofday(&after, nullptr);
        // The console line is written either way.
        expectLine(readLines(p.r()), c.token.empty() ? "" : "qarn@" + c.token + " ",
                   " [ERR] [LoggerTest.cpp:9] disk 'a' gone\n", before, after);
        EXPECT_EQ(gSyslog, c.expected);
    }
}

// A sequenced-packet socket keeps the boundaries of writes: one packet per line proves one write.
TEST_F(LoggerTest, OneWritePerLineAndOverlongLinesAreCut) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    auto receive = [&]() {
        std::string packet(1 << 20, '\0');
        ssize_t n = recv(sv[0], &packet[0], packet.size(), MSG_DONTWAIT);
        packet.resize(n > 0 ? n : 0);
        return packet;
    };
    qarnEnableLogToSyslog = true;
    struct timeval before, after;

    gettimeofday(&before, nullptr);
    qarnLoggerPuts(sv[1], false, QarnLogDebug, kFile, 5, "short");
    gettimeofday(&after, nullptr);
    expectLine(receive(), "", " [DBG] [LoggerTest.cpp:5] short\n", before, after);

    // 10000 bytes of message and 64 MiB of message: both give one line of exactly 4096 bytes that
    // still ends with its newline; the syslog copy carries the same cut message text.
    for (size_t size : {size_t(10000), size_t(64) << 20}) {
        SCOPED_TRACE(size);
        gSyslog.clear();
        std::string big(size, 'x');
        gettimeofday(&before, nullptr);
        qarnLoggerPuts(sv[1], false, QarnLogDebug, kFile, 5, "%s", big.c_str());
        gettimeofday(&after, nullptr);
        std::string line = receive();
        ASSERT_EQ(line.size(), 4096u);
        const std::string head = " [DBG] [LoggerTest.cpp:5] ";
        const size_t kept = 4096 - 23 - head.size() - 1;
        expectLine(line, "", head + std::string(kept, 'x') + "\n", before, after);
        ASSERT_EQ(gSyslog.size(), 1u);
        EXPECT_EQ(gSyslog[0].second, "[DBG] [LoggerTest.cpp:5] " + std::string(kept, 'x'));
    }
    EXPECT_EQ(receive(), "");  // nothing else was written
    close(sv[0]);
    close(sv[1]);
}

TEST_F(LoggerTest, OverlongLineOnATerminalKeepsTheColourReset) {
    Pty t;
    ASSERT_GE(t.master, 0);
    qarnLogPrefixToken = "tok";
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    qarnLoggerPuts(t.slave, false, QarnLogInfo, kFile, 5, "%s", std::string(9000, 'y').c_str());
    gettimeofday(&after, nullptr);
    std::string line = readLines(t.master);
    ASSERT_EQ(line.size(), 4096u);
    const std::string head = "\033[34mqarn@tok \033[0m\033[0;32m";
    const std::string middle = " [INF] [LoggerTest.cpp:5] ";
    const std::string ending = "\033[0m\n";
    const size_t kept = 4096 - head.size() - 23 - middle.size() - ending.size();
    expectLine(line, head, middle + std::string(kept, 'y') + ending, before, after);
}

TEST_F(LoggerTest, SourcePrefixAndEmptyFormat) {
    struct Case {
        const char* file;
        const char* fmt;
        std::string rest;
    };
    const char* empty = "";  // not a literal, so the compiler's format check stays quiet
    const std::vector<Case> cases = {
        {"plain.cpp", "m", " [INF] [plain.cpp:12] m\n"},
        {"/a/b/c", "m", " [INF] [c:12] m\n"},
        {"a/b/", "m", " [INF] [:12] m\n"},
        {"/a/b/c", empty, " [INF] [c:12] \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Pipe p;
        struct timeval before, after;
        gettimeofday(&before, nullptr);
        qarnLoggerPuts(p.w(), false, QarnLogInfo, c.file, 12, c.fmt);
        gettimeofday(&after, nullptr);
        expectLine(readLines(p.r()), "", c.rest, before, after);
    }
}

// "%m" names the caller's errno, not one left behind by the logger's own system calls (isatty on a
// pipe sets ENOTTY); the caller's errno survives the call.
TEST_F(LoggerTest, CallersErrnoIsUsedAndKept) {
    Pipe p;
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    errno = ENOENT;
    qarnLoggerPuts(p.w(), false, QarnLogWarning, kFile, 3, "open: %m");
    EXPECT_EQ(errno, ENOENT);
    gettimeofday(&after, nullptr);
    expectLine(readLines(p.r()), "", " [WRN] [LoggerTest.cpp:3] open: No such file or directory\n", before,
               after);
}

// The message as snprintf writes it (the logger formats plain conversions itself and leaves the
// others to the C library), cut like any message when the line would be longer than 4096 bytes.
template <typename... Args>
void expectFormattedAsPrintf(const char* fmt, Args... args) {
    SCOPED_TRACE(fmt);
    std::string expected(1 << 16, '\0');
    const int n = snprintf(&expected[0], expected.size(), fmt, args...);
    ASSERT_GE(n, 0);
    const std::string head = " [INF] [LoggerTest.cpp:9] ";
    expected.resize(std::min<size_t>(n, 4096 - 23 - head.size() - 1));
    Pipe p;
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    qarnLoggerPuts(p.w(), false, QarnLogInfo, kFile, 9, fmt, args...);
    gettimeofday(&after, nullptr);
    expectLine(readLines(p.r()), "", head + expected + "\n", before, after);
}

TEST_F(LoggerTest, MessagesAreFormattedAsPrintfFormatsThem) {
    expectFormattedAsPrintf("%d %i %u|%d", INT_MIN, INT_MAX, UINT_MAX, 0);
    expectFormattedAsPrintf("%ld %lu %lld %llu %li", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, -1L);
    expectFormattedAsPrintf("%zu %zd %zx %zi", SIZE_MAX, static_cast<ssize_t>(-5), size_t(0xdead),
                            static_cast<ssize_t>(SSIZE_MAX));
    expectFormattedAsPrintf("%x %X %lx %llX %lX", 0u, 0xabcdefu, 0xfffful, 0x1234567890abcdefull, 0ul);
    const char* volatile noNames = nullptr;  // opaque to the compiler's format checks
    const char* none = noNames;
    expectFormattedAsPrintf("%s|%s|%c%c%c|%%|%p|%p|", "text", none, 'a', '\0', 'z',
                            static_cast<void*>(nullptr), reinterpret_cast<void*>(0x1234abcd));
    expectFormattedAsPrintf("no conversion at all");
    // Left to the C library, also after plain conversions that came first.
    expectFormattedAsPrintf("%5d|%-4s|%.2f|%+d|%#x|%hhd|%jd|%lc", 42, "ab", 3.14159, 7, 255, 300,
                            intmax_t(-1), wint_t('w'));
    expectFormattedAsPrintf("%s %d then %05d", "x", 3, 4);
    // Cut at the end of the line, in the plain and in the library's formatting.
    const std::string big(5000, 'q');
    expectFormattedAsPrintf("%s|%d", big.c_str(), 12345);
    expectFormattedAsPrintf("%d|%s", 12345, big.c_str());
    expectFormattedAsPrintf("%4090s|%d", "r", 1);
}

// A message the C library cannot format (here a lone surrogate, which no locale converts) keeps what
// was formatted before the failure and ends with a marker; near the end of the line the kept text
// makes room for the marker, without splitting a character. The syslog copy carries the same text.
TEST_F(LoggerTest, FormatFailureKeepsTheTextBeforeItAndAMarker) {
    const std::string head = " [INF] [LoggerTest.cpp:9] ";
    const size_t room = 4096 - 23 - head.size() - 1;
    const std::string marker = "<format error>";
    std::string accents;
    for (int i = 0; i < 3000; ++i)
        accents += "\u00e9";  // two bytes each
    struct Case {
        const char* name;
        std::function<void(int)> log;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"after plain text",
         [](int fd) {
             qarnLoggerPuts(fd, false, QarnLogInfo, kFile, 9, "before %d %ls after", 42, L"a\xD800");
         },
         "before 42 " + marker},
        {"at once", [](int fd) { qarnLoggerPuts(fd, false, QarnLogInfo, kFile, 9, "%lc", wint_t(0xD800)); },
         marker},
        {"at the limit",
         [](int fd) { qarnLoggerPuts(fd, false, QarnLogInfo, kFile, 9, "%4090s%ls", "r", L"\xD800"); },
         std::string(room - marker.size(), ' ') + marker},
        {"at the limit inside a character",
         [&](int fd) {
             qarnLoggerPuts(fd, false, QarnLogInfo, kFile, 9, "a%s%ls", accents.c_str(), L"\xD800");
         },
         "a" + accents.substr(0, (room - marker.size() - 1) / 2 * 2) + marker},
    };
    qarnEnableLogToSyslog = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gSyslog.clear();
        Pipe p;
        struct timeval before, after;
        gettimeofday(&before, nullptr);
        c.log(p.w());
        gettimeofday(&after, nullptr);
        expectLine(readLines(p.r()), "", head + c.message + "\n", before, after);
        ASSERT_EQ(gSyslog.size(), 1u);
        EXPECT_EQ(gSyslog[0].second, "[INF] [LoggerTest.cpp:9] " + c.message);
    }
}

// A line cut at its length limit ends on a UTF-8 character boundary, whether the logger or the C
// library formatted the message, at every position of the cut inside characters of two, three and
// four bytes.
TEST_F(LoggerTest, CutLineEndsOnACharacterBoundary) {
    const std::string head = " [INF] [LoggerTest.cpp:9] ";
    const size_t room = 4096 - 23 - head.size() - 1;
    qarnEnableLogToSyslog = true;
    for (const std::string character : {"\u00e9", "\u20ac", "\U0001F600"}) {
        for (size_t lead = 0; lead < character.size(); ++lead) {
            std::string message(lead, 'a');
            while (message.size() < 5000)
                message += character;
            const size_t whole = lead + (room - lead) / character.size() * character.size();
            const std::string expected = message.substr(0, whole);
            for (const char* fmt : {"%s", "%.9000s"}) {
                SCOPED_TRACE(std::to_string(character.size()) + " bytes, lead " + std::to_string(lead) +
                             ", " + fmt);
                gSyslog.clear();
                Pipe p;
                struct timeval before, after;
                gettimeofday(&before, nullptr);
                qarnLoggerPuts(p.w(), false, QarnLogInfo, kFile, 9, fmt, message.c_str());
                gettimeofday(&after, nullptr);
                expectLine(readLines(p.r()), "", head + expected + "\n", before, after);
                ASSERT_EQ(gSyslog.size(), 1u);
                EXPECT_EQ(gSyslog[0].second, "[INF] [LoggerTest.cpp:9] " + expected);
            }
        }
    }
}

TEST_F(LoggerTest, MacrosPickTheDescriptorBySeverity) {
    Pipe log, err;
    qarnLoggerFileDescriptor = log.w();
    qarnErrorFileDescriptor = err.w();
    QARN_ERR("e");
    QARN_WRN("w");
    QARN_INF("i");
    QARN_DBG("d");
    QARN_TRS("t");
    QARN_FTL("f");
    QARN_LOG(QarnLogModuleNvcsdk121 | QarnLogError, "tagged e");
    QARN_LOG(QarnLogModuleNvcsdk121 | QarnLogInfo, "tagged i");
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\[[^\]]*\]) \[LoggerTest\.cpp:\d+\] (.*))");
    auto summarise = [&](const std::string& text) {
        std::string out;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::smatch m;
            std::string one = text.substr(start, end - start);
            EXPECT_TRUE(std::regex_match(one, m, line)) << one;
            out += m[1].str() + " " + m[2].str() + ";";
        }
        return out;
    };
    EXPECT_EQ(summarise(readLines(err.r(), 3)), "[ERR] e;[FTL] f;[NVCSDK_12.1, ERR] tagged e;");
    EXPECT_EQ(summarise(readLines(log.r(), 5)),
              "[WRN] w;[INF] i;[DBG] d;[TRS] t;[NVCSDK_12.1, INF] tagged i;");
}

// Concurrent callers on one descriptor opened for appending never mix within a line.
TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
    std::string dirTemplate = testing::TempDir() + "LoggerTest-XXXXXX";
    char* dir = mkdtemp(&dirTemplate[0]);
    ASSERT_NE(dir, nullptr);
    std::string path = std::string(dir) + "/log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const int threads = 4, lines = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([=] {
            std::string body(100 + t * 300, char('a' + t));
            for (int i = 0; i < lines; ++i)
                qarnLoggerPuts(fd, false, QarnLogInfo, kFile, t, "%d %s", i, body.c_str());
        });
    for (auto& w : workers)
        w.join();
    close(fd);

    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::regex shape(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INF\] \[LoggerTest\.cpp:(\d)\] (\d+) ([a-z]+)\n)");
    std::vector<int> next(threads, 0);
    char buf[8192];
    int total = 0;
    while (fgets(buf, sizeof(buf), f)) {
        std::cmatch m;
        ASSERT_TRUE(std::regex_match(buf, m, shape)) << buf;
        int t = std::stoi(m[1].str());
        EXPECT_EQ(std::stoi(m[2].str()), next[t]++);
        EXPECT_EQ(m[3].str(), std::string(100 + t * 300, char('a' + t)));
        ++total;
    }
    fclose(f);
    EXPECT_EQ(total, threads * lines);
    unlink(path.c_str());
    rmdir(dir);
}

// The journal stream is recognised by the device and inode systemd names, and by nothing else.
TEST(JournalStreamTest, MatchesOnlyTheNamedStream) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct stat st;
    ASSERT_EQ(fstat(fds[1], &st), 0);
    const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    const struct {
        bool set;
        std::string value;
        bool expected;
    } cases[] = {
        {false, "", false},  {true, own, true},        {true, other, false},       {true, "", false},
        {true, "12", false}, {true, own + "x", false}, {true, "garbage:1", false},
    };
    const char* saved = getenv("JOURNAL_STREAM");
    std::string savedValue = saved ? saved : "";
    for (const auto& c : cases) {
        if (c.set) {
            setenv("JOURNAL_STREAM", c.value.c_str(), 1);
        } else {
            unsetenv("JOURNAL_STREAM");
        }
        EXPECT_EQ(qarnIsJournalStream(fds[1]), c.expected) << c.set << " " << c.value;
    }
    setenv("JOURNAL_STREAM", own.c_str(), 1);
    EXPECT_FALSE(qarnIsJournalStream(fds[0] + 1000));  // not an open descriptor
    if (saved) {
        setenv("JOURNAL_STREAM", savedValue.c_str(), 1);
    } else {
        unsetenv("JOURNAL_STREAM");
    }
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
