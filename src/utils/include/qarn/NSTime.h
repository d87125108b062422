// A point in time or a duration, as a signed 64-bit count of microseconds.
// now() counts from the Unix epoch, nowRelative() from the monotonic clock's
// origin. The value 0 stands for "no time" in dump() and printInterval().
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>

class NSTime {
public:
    NSTime() : _time(0) {}
    NSTime(int64_t us) : _time(us) {}

    static NSTime now();          // wall clock
    static NSTime nowRelative();  // monotonic clock

    bool operator==(const NSTime& o) const { return _time == o._time; }
    bool operator!=(const NSTime& o) const { return _time != o._time; }
    bool operator<(const NSTime& o) const { return _time < o._time; }
    bool operator<=(const NSTime& o) const { return _time <= o._time; }
    bool operator>(const NSTime& o) const { return _time > o._time; }
    bool operator>=(const NSTime& o) const { return _time >= o._time; }

    NSTime& operator=(const NSTime& o) = default;
    NSTime& operator=(const timeval& tv);
    NSTime& operator+=(int64_t us);
    NSTime& operator-=(int64_t us);

    NSTime& addDays(int n);
    NSTime& addHours(int n);
    NSTime& addMinutes(int n);
    NSTime& addSeconds(int n);

    time_t toTimeT() const { return static_cast<time_t>(_time / 1000000); }
    int64_t toInt64() const { return _time; }
    int64_t toMs() const { return _time / 1000; }
    timeval getTimeVal() const;

    // Local time of toTimeT() through strftime into a buffer of 5 x strlen(format)
    // bytes; a result that does not fit gives "".
    std::string toString(const char* format) const;
    // "EMPTY" for 0, else local "YYYY-mm-dd HH:MM:SS.mmm".
    std::string dump() const;
    // The count as a duration in words: "1day, 1hour, 1minute, 1second, 1ms"; "0" for 0.
    std::string printInterval() const;

private:
    int64_t _time;
};

inline NSTime operator+(const NSTime& t, int64_t us) {
    return NSTime(t.toInt64() + us);
}
inline NSTime operator-(const NSTime& t, int64_t us) {
    return NSTime(t.toInt64() - us);
}
inline NSTime operator+(const NSTime& a, const NSTime& b) {
    return NSTime(a.toInt64() + b.toInt64());
}
inline NSTime operator-(const NSTime& a, const NSTime& b) {
    return NSTime(a.toInt64() - b.toInt64());
}
