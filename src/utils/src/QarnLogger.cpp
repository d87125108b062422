// qarnLoggerPuts: one formatted line per call, one write per line.
//
// The whole console line is built in one fixed buffer on the stack: the head (colour, token, time,
// level prefix), then the source prefix and the caller's message formatted straight behind it, then
// the ending. The time's text is formatted once per second and thread. A line that does not fit is cut inside
// the message so that it still ends with its ending ("\n", or "\033[0m\n" on a terminal) and never exceeds
// kLineMax bytes; the cut never splits a UTF-8 character. A message that the C library fails to format (a
// wide string it cannot convert, a text longer than INT_MAX) keeps what was formatted before the failure,
// followed by kFormatError. The syslog copy reuses the message text from that buffer, so a huge message
// costs no extra memory either.
#include <qarn/QarnLogger.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syslog.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "QarnPlainFormat.h"

namespace {

constexpr size_t kLineMax = 4096;  // longest line handed to write(), ending included
const char kFormatError[] = "<format error>";
constexpr uint32_t kSeverityMask = 0x0FFFFFFF;
constexpr uint32_t kTagMask = 0x70000000;

// Row per module tag (none, 8.2, 12.1, NVML), column per severity; "[???]" never carries a tag.
const char* const kPrefixes[4][6] = {
    {"[ERR]", "[WRN]", "[INF]", "[DBG]", "[TRS]", "[FTL]"},
    {"[NVCSDK_8.2, ERR]", "[NVCSDK_8.2, WRN]", "[NVCSDK_8.2, INF]", "[NVCSDK_8.2, DBG]", "[NVCSDK_8.2, TRS]",
     "[NVCSDK_8.2, FTL]"},
    {"[NVCSDK_12.1, ERR]", "[NVCSDK_12.1, WRN]", "[NVCSDK_12.1, INF]", "[NVCSDK_12.1, DBG]",
     "[NVCSDK_12.1, TRS]", "[NVCSDK_12.1, FTL]"},
    {"[NVML_CUDA_12.0, ERR]", "[NVML_CUDA_12.0, WRN]", "[NVML_CUDA_12.0, INF]", "[NVML_CUDA_12.0, DBG]",
     "[NVML_CUDA_12.0, TRS]", "[NVML_CUDA_12.0, FTL]"},
};
const char* const kUnknownPrefix = "[???]";

const char* const kColours[2][6] = {
    {"\033[0;31m", "\033[0;33m", "\033[0;32m", "\033[0;36m", "\033[0;35m", "\033[1;31m"},
    {"\033[0;97m\033[41m", "\033[0;97m\033[43m", "\033[0;97m\033[42m", "\033[0;97m\033[46m",
     "\033[0;97m\033[45m", "\033[1;97m\033[41m"},
};
const char* const kUnknownColour = "\033[30m";

const int kSyslogPriorities[6] = {LOG_USER | LOG_ERR,   LOG_USER | LOG_WARNING, LOG_USER | LOG_INFO,
                                  LOG_USER | LOG_DEBUG, LOG_USER | LOG_NOTICE,  LOG_USER | LOG_ALERT};
const int kUnknownSyslogPriority = LOG_USER | LOG_EMERG;

// Column of a severity, or -1 when the masked value is not exactly one of the six.
int severityIndex(QarnLoggerLevel level) {
    switch (level & kSeverityMask) {
        case QarnLogError:
            return 0;
        case QarnLogWarning:
            return 1;
        case QarnLogInfo:
            return 2;
        case QarnLogDebug:
            return 3;
        case QarnLogTrace:
            return 4;
        case QarnLogFatal:
            return 5;
        default:
            return -1;
    }
}

// Row of the first tag bit that is set; 0 when untagged.
int tagIndex(QarnLoggerLevel level) {
    if (level & QarnLogModuleNvcsdk82)
        return 1;
    if (level & QarnLogModuleNvcsdk121)
        return 2;
    if (level & QarnLogModuleNvmlCuda120)
        return 3;
    return 0;
}

// `len` less the bytes of a multi-byte UTF-8 character that a cut at `len` left incomplete; text
// that is not UTF-8 loses nothing unless it looks like such a cut character.
size_t toCharacterBoundary(const char* text, size_t len) {
    size_t start = len;  // walk back over at most three continuation bytes
    while (start > 0 && len - start < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0)
        return len;
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    const size_t length = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    return len - (start - 1) < length ? start - 1 : len;
}

// Appends text to a fixed buffer; output beyond the limit is dropped. `limit` leaves room for the
// line's ending, and the array holds one more byte for the terminating zero of vsnprintf. Fixed
// pieces are copied; only the caller's message is formatted, by the plain formatter when it can and
// by vsnprintf otherwise.
class LineBuffer {
public:
    explicit LineBuffer(size_t limit) : _limit(limit) {}

    void put(const char* text, size_t n) {
        if (n > _limit - _len) {
            n = _limit - _len;
            _cut = true;
        }
        memcpy(_data + _len, text, n);
        _len += n;
    }
    void put(const char* text) { put(text, strlen(text)); }
    void put(const std::string& text) { put(text.data(), text.size()); }
    void putNumber(long value, int minDigits) {
        char digits[24];
        int n = 0;
        unsigned long v =
            value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[sizeof(digits) - 1 - n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 || n < minDigits);
        if (value < 0)
            digits[sizeof(digits) - 1 - n++] = '-';
        put(digits + sizeof(digits) - n, n);
    }
    void vprintf(const char* fmt, va_list args) {
        if (_len >= _limit)
            return;
        va_list plainArgs;
        va_copy(plainArgs, args);
        int n = qarnFormatPlain(_data + _len, _limit - _len, fmt, plainArgs);
        va_end(plainArgs);
        if (n < 0) {
            _data[_len] = '\0';
            n = vsnprintf(_data + _len, _limit - _len + 1, fmt, args);
        }
        if (n < 0) {
            formatFailed();
        } else if (static_cast<size_t>(n) > _limit - _len) {
            _len = _limit;
            _cut = true;
        } else {
            _len += n;
        }
    }
    // Ends the text, a cut one without the incomplete character at its end, and copies `ending`
    // behind it (there is always room). Returns the length of the text without the ending.
    size_t finish(const char* ending) {
        if (_cut)
            _len = toCharacterBoundary(_data, _len);
        const size_t textEnd = _len;
        size_t n = strlen(ending);
        memcpy(_data + _len, ending, n);
        _len += n;
        return textEnd;
    }
    const char* data() const { return _data; }
    size_t size() const { return _len; }

private:
    // vsnprintf failed: what it wrote before the failure stands (the C library ends it with a zero),
    // cut where needed so that the marker fits behind it.
    void formatFailed() {
        const size_t room = _limit - _len;
        const size_t marker = sizeof(kFormatError) - 1;
        size_t kept = strnlen(_data + _len, room);
        if (kept + marker > room)
            kept = room > marker ? toCharacterBoundary(_data + _len, room - marker) : 0;
        _len += kept;
        put(kFormatError, marker);
    }

    char _data[kLineMax + 1];
    size_t _len = 0;
    size_t _limit;
    bool _cut = false;  // something was dropped at the limit
};

// "%Y-%m-%d %H:%M:%S" of the current second in local time, formatted once per second and thread.
struct SecondText {
    time_t second = -1;
    char text[128];
    size_t length = 0;
};
thread_local SecondText tlsSecond;

const SecondText& localSecond(time_t now) {
    SecondText& cached = tlsSecond;
    if (cached.second != now) {
        struct tm local;
        localtime_r(&now, &local);
        cached.length = strftime(cached.text, sizeof(cached.text), "%Y-%m-%d %H:%M:%S", &local);
        cached.second = now;
    }
    return cached;
}

}  // namespace

extern "C" void qarnLoggerPuts(int fileDescriptor, bool noSyslog, QarnLoggerLevel loggerLevel,
                               const char* file, int line, const char* fmt, ...) {
    const int savedErrno = errno;  // the caller's "%m" refers to its own errno

    const int severity = severityIndex(loggerLevel);
    const bool tagged = (loggerLevel & kTagMask) != 0;
    const char* prefix = severity < 0 ? kUnknownPrefix : kPrefixes[tagIndex(loggerLevel)][severity];

    struct timeval now;
    gettimeofday(&now, nullptr);
    const SecondText& second = localSecond(now.tv_sec);

    const bool terminal = isatty(fileDescriptor) > 0;
    const bool hasToken = !qarnLogPrefixToken.empty();
    const char* ending = terminal ? "\033[0m\n" : "\n";

    // Head: [token colour] ["qarn@" token " " [reset]] [level colour] time "." millis " " prefix " "
    LineBuffer buf(kLineMax - strlen(ending));
    if (hasToken) {
        if (terminal) {
            buf.put(!tagged                ? "\033[34m"
                    : (loggerLevel & 0x20) ? "\033[1;97m\033[44m"
                                           : "\033[0;97m\033[44m");
        }
        buf.put("qarn@", 5);
        buf.put(qarnLogPrefixToken);
        buf.put(terminal ? " \033[0m" : " ");
    }
    if (terminal)
        buf.put(severity < 0 ? kUnknownColour : kColours[tagged ? 1 : 0][severity]);
    buf.put(second.text, second.length);
    buf.put(".", 1);
    buf.putNumber(now.tv_usec / 1000, 3);
    buf.put(" ", 1);
    buf.put(prefix);
    buf.put(" ", 1);

    // The message text: source prefix with the file's base name, then the caller's message.
    const size_t messageStart = buf.size();
    const char* slash = file ? strrchr(file, '/') : nullptr;
    buf.put("[", 1);
    buf.put(slash ? slash + 1 : (file ? file : ""));
    buf.put(":", 1);
    buf.putNumber(line, 1);
    buf.put("] ", 2);
    if (fmt && *fmt) {
        va_list args;
        va_start(args, fmt);
        errno = savedErrno;
        buf.vprintf(fmt, args);
        va_end(args);
    }
    // (A head cut by an absurdly long token leaves an empty message text.)
    const size_t messageEnd = std::max(messageStart, buf.finish(ending));

    ssize_t ignored = write(fileDescriptor, buf.data(), buf.size());
    (void)ignored;

    if (qarnEnableLogToSyslog && !noSyslog) {
        const int priority = severity < 0 ? kUnknownSyslogPriority : kSyslogPriorities[severity];
        const int messageLength = static_cast<int>(messageEnd - messageStart);
        const char* message = buf.data() + messageStart;
        if (hasToken)
            syslog(priority, "qarn@%s %s %.*s", qarnLogPrefixToken.c_str(), prefix, messageLength, message);
        else
            syslog(priority, "%s %.*s", prefix, messageLength, message);
    }
    errno = savedErrno;
}
