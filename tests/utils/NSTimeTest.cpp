/*
 * Tests NSTime, which holds a signed count of microseconds since the epoch. The cases cover
 * spelling a duration out in words, dumping a time with milliseconds, and formatting through
 * toString with a buffer sized from the format. They also cover truncating conversions, arithmetic
 * with chained day, hour, minute and second adders, and comparisons. The clock readers are checked
 * against the system clocks. The fixture pins the time zone once for the whole suite so that
 * formatted dates are the same on every host.
 */
#include <gtest/gtest.h>
#include <qarn/NSTime.h>

#include <cstdlib>

namespace {

// Microseconds per second. NSTime counts in microseconds, as the timeval case shows: 1500000
// splits into 1 second and 500000 microseconds.
const int64_t kSecond = 1000000;
// One day is 86,400,000,000 microseconds, which needs 64-bit arithmetic.
const int64_t kDay = 86400 * kSecond;

class NSTimeTest : public ::testing::Test {
protected:
    // Runs once before the suite. Setting TZ and calling tzset makes dump and toString print UTC,
    // so the expected date strings hold on any host.
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// In these cases, units with a zero count are omitted and counts above one take a plural "s".
// Microseconds appear only when the whole value is under 1ms, so 1500 prints "1ms". For
// 90061001000, 90061 seconds are 1 day + 3600 + 60 + 1, and the remaining 1000 microseconds are
// 1ms.
TEST_F(NSTimeTest, PrintIntervalInWords) {
    struct Case {
        int64_t us;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1, "1us"},
        {999, "999us"},
        {1000, "1ms"},
        {1500, "1ms"},
        {2000, "2ms"},
        {90061001000, "1day, 1hour, 1minute, 1second, 1ms"},
        {2 * kDay, "2days"},
        {2 * kDay + 7 * 3600 * kSecond + 2 * kSecond + 5, "2days, 7hours, 2seconds"},
        {3 * 60 * kSecond + 999, "3minutes"},
        {59 * kSecond + 120000, "59seconds, 120ms"},
    };
    for (const Case& c : cases) {
        // Streaming c.us names the failing input in the message.
        EXPECT_EQ(c.text, NSTime(c.us).printInterval()) << c.us;
    }
}

TEST_F(NSTimeTest, DumpWithMilliseconds) {
    // A default-built value and an explicit zero both dump as "EMPTY".
    EXPECT_EQ("EMPTY", NSTime().dump());
    EXPECT_EQ("EMPTY", NSTime(0).dump());
    // 2024-05-01 12:00:00 UTC, 42 ms and some microseconds (truncated)
    EXPECT_EQ("2024-05-01 12:00:00.042", NSTime(1714564800 * kSecond + 42999).dump());
    // 999999 microseconds show as .999: the milliseconds are truncated, not rounded up to the next
    // second.
    EXPECT_EQ("1970-01-01 00:00:00.999", NSTime(999999).dump());
}

TEST_F(NSTimeTest, ToStringUsesFiveTimesTheFormatLength) {
    NSTime t(1714564800 * kSecond);
    EXPECT_EQ("2024-05-01 12:00:00", t.toString("%Y-%m-%d %H:%M:%S"));
    EXPECT_EQ("2024", t.toString("%Y"));
    // "%c" expands to 24 characters, more than its 10-byte buffer: strftime gives nothing.
    EXPECT_EQ("", t.toString("%c"));
    // 29 characters and the terminator fill the 30-byte buffer of a 6-character format exactly
    EXPECT_EQ("Wed May  1 12:00:00 2024  UTC", t.toString("%c  %Z"));
    // "%c %Z" is 5 characters, which gives a 25-byte buffer, but its 28-character output needs 29
    // bytes, so the result is empty.
    EXPECT_EQ("", t.toString("%c %Z"));
    // An empty format gives a zero-sized buffer and so an empty string.
    EXPECT_EQ("", t.toString(""));
}

TEST_F(NSTimeTest, ConversionsTruncate) {
    EXPECT_EQ(1, NSTime(1999).toMs());
    EXPECT_EQ(1, NSTime(1999999).toTimeT());
    EXPECT_EQ(1999, NSTime(1999).toInt64());
    timeval tv = NSTime(1500000).getTimeVal();
    EXPECT_EQ(1, tv.tv_sec);
    EXPECT_EQ(500000, tv.tv_usec);

    NSTime t;
    // Assigning a timeval gives 3 × 1000000 + 250 = 3000250 microseconds.
    t = timeval{3, 250};
    EXPECT_EQ(3000250, t.toInt64());
}

TEST_F(NSTimeTest, ArithmeticAndComparison) {
    NSTime t(100);
    t += 50;
    EXPECT_EQ(150, t.toInt64());
    // 150 − 200 gives −50: the value is signed and may go below zero.
    t -= 200;
    EXPECT_EQ(-50, t.toInt64());
    EXPECT_EQ(NSTime(10), NSTime(4) + 6);
    EXPECT_EQ(NSTime(-2), NSTime(4) - 6);
    EXPECT_EQ(NSTime(7), NSTime(3) + NSTime(4));
    EXPECT_EQ(NSTime(-1), NSTime(3) - NSTime(4));

    NSTime u;
    // Each adder returns the object, so calls chain: 86400 + 3600 + 60 + 1 = 90061 seconds.
    u.addDays(1).addHours(1).addMinutes(1).addSeconds(1);
    EXPECT_EQ(90061 * kSecond, u.toInt64());
    u.addDays(-1);
    EXPECT_EQ(3661 * kSecond, u.toInt64());
    // large day counts must not overflow 32-bit arithmetic
    EXPECT_EQ(30000 * kDay, NSTime().addDays(30000).toInt64());

    NSTime a(1), b(2);
    EXPECT_TRUE(a < b && a <= b && b > a && b >= a && a != b && a == NSTime(1));
    EXPECT_FALSE(a > b || a >= b || b < a || b <= a || a == b);
    EXPECT_TRUE(a <= a && a >= a);
}

TEST_F(NSTimeTest, ClocksMatchTheSystem) {
    // now() is read between two time() calls, and toTimeT truncates, so the result must fall
    // between them.
    int64_t before = static_cast<int64_t>(time(nullptr));
    NSTime now = NSTime::now();
    int64_t after = static_cast<int64_t>(time(nullptr));
    EXPECT_GE(now.toTimeT(), before);
    EXPECT_LE(now.toTimeT(), after);

    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock is converted to microseconds before nowRelative is called, so
    // nowRelative must be at least this value. The 60-second ceiling leaves room for a slow host.
    int64_t mono = static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec / 1000;
    NSTime relative = NSTime::nowRelative();
    EXPECT_GE(relative.toInt64(), mono);
    EXPECT_LT(relative.toInt64(), mono + 60 * kSecond);
    EXPECT_LE(relative, NSTime::nowRelative());
}

}  // namespace
