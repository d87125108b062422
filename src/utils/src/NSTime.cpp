/*
 * Microsecond timestamps held as one 64-bit count: now() reads the wall clock and nowRelative()
 * the monotonic clock, the arithmetic shifts the count, and the text forms read it through the
 * local time zone, except printInterval(), which treats the count as a duration.
 */
#include <qarn/NSTime.h>

#include <cstring>
#include <vector>

namespace {

// Every unit is a count of microseconds; being int64_t, they make addDays() and the rest multiply
// in 64 bits, so 30 days (2,592,000,000,000 us) fits where an int product would not.
const int64_t kUsPerMs = 1000;
const int64_t kUsPerSecond = 1000000;
const int64_t kUsPerMinute = 60 * kUsPerSecond;
const int64_t kUsPerHour = 60 * kUsPerMinute;
const int64_t kUsPerDay = 24 * kUsPerHour;

}  // namespace

NSTime NSTime::now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return NSTime(static_cast<int64_t>(tv.tv_sec) * kUsPerSecond + tv.tv_usec);
}

NSTime NSTime::nowRelative() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return NSTime(static_cast<int64_t>(ts.tv_sec) * kUsPerSecond + ts.tv_nsec / 1000);
}

NSTime& NSTime::operator=(const timeval& tv) {
    _time = static_cast<int64_t>(tv.tv_sec) * kUsPerSecond + tv.tv_usec;
    return *this;
}

NSTime& NSTime::operator+=(int64_t us) {
    _time += us;
    return *this;
}

NSTime& NSTime::operator-=(int64_t us) {
    _time -= us;
    return *this;
}

NSTime& NSTime::addDays(int n) {
    return *this += n * kUsPerDay;
}
NSTime& NSTime::addHours(int n) {
    return *this += n * kUsPerHour;
}
NSTime& NSTime::addMinutes(int n) {
    return *this += n * kUsPerMinute;
}
NSTime& NSTime::addSeconds(int n) {
    return *this += n * kUsPerSecond;
}

timeval NSTime::getTimeVal() const {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(_time / kUsPerSecond);
    tv.tv_usec = static_cast<suseconds_t>(_time % kUsPerSecond);
    return tv;
}

// The buffer is five bytes per format character; strftime returns 0 when its expansion does not
// fit, so the result is then empty, as it is for an empty format.
std::string NSTime::toString(const char* format) const {
    size_t size = 5 * strlen(format);
    if (size == 0) {
        return std::string();
    }
    time_t seconds = toTimeT();
    tm local;
    localtime_r(&seconds, &local);
    std::vector<char> buffer(size);
    size_t n = strftime(buffer.data(), size, format, &local);
    return std::string(buffer.data(), n);
}

// Zero prints "EMPTY"; otherwise the local date and time plus milliseconds, so a count ending in
// 123456 us ends in ".123".
std::string NSTime::dump() const {
    if (_time == 0) {
        return "EMPTY";
    }
    time_t seconds = toTimeT();
    tm local;
    localtime_r(&seconds, &local);
    char date[128];
    size_t n = strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
    date[n] = '\0';
    char text[160];
    snprintf(text, sizeof(text), "%s.%03d", date, static_cast<int>((_time % kUsPerSecond) / kUsPerMs));
    return text;
}

// Splits the count from days down to milliseconds, naming only non-zero units with no space
// between number and unit: 3,723,000,000 us gives "1hour, 2minutes, 3seconds". The part below a
// millisecond is dropped unless nothing else was printed, so 250 gives "250us" but 1500 gives
// "1ms".
std::string NSTime::printInterval() const {
    if (_time == 0) {
        return "0";
    }
    struct Unit {
        int64_t size;
        const char* singular;
        const char* plural;
    };
    static const Unit units[] = {
        {kUsPerDay, "day", "days"},
        {kUsPerHour, "hour", "hours"},
        {kUsPerMinute, "minute", "minutes"},
        {kUsPerSecond, "second", "seconds"},
        {kUsPerMs, "ms", "ms"},
    };
    std::string text;
    int64_t rest = _time;
    for (const Unit& unit : units) {
        int64_t count = rest / unit.size;
        rest %= unit.size;
        if (count != 0) {
            if (!text.empty()) {
                text += ", ";
            }
            text += std::to_string(count);
            text += count < 2 ? unit.singular : unit.plural;
        }
    }
    if (text.empty()) {
        text = std::to_string(rest) + "us";
    }
    return text;
}
