/*
 * Formats a printf-style message in one pass. Literal text between conversions is copied, and each
 * plain conversion is rendered by Output, which writes what fits and still counts every byte. The
 * result is the length the whole text would have, so the caller can compare it with the room to
 * detect a cut. At the first conversion it does not handle, it gives up with -1 and leaves the
 * line to vsnprintf.
 */
#include "QarnPlainFormat.h"

#include <limits.h>
#include <string.h>
#include <sys/types.h>

namespace {

// Keeps _len as the full length, including bytes dropped past _room. With room 4, "id=42" writes
// "id=4" and reports 5.
class Output {
public:
    Output(char* out, size_t room) : _out(out), _room(room) {}

    // Once _len reaches _room nothing more is copied, but n is still added so the count stays
    // exact.
    void put(const char* text, size_t n) {
        if (_len < _room)
            memcpy(_out + _len, text, n < _room - _len ? n : _room - _len);
        _len += n;
    }
    void put(char c) { put(&c, 1); }
    // Base as a template argument: division by a constant is a multiplication.
    template <unsigned Base>
    void putUnsigned(unsigned long long v, const char* digits = kLower) {
        // 24 bytes hold the longest result, the 20 decimal digits of the largest unsigned long
        // long. Digits fill from the end backwards, so 255 in base 16 gives "ff".
        char text[24];
        size_t n = 0;
        do {
            text[sizeof(text) - 1 - n++] = digits[v % Base];
            v /= Base;
        } while (v != 0);
        put(text + sizeof(text) - n, n);
    }
    void putSigned(long long v) {
        if (v < 0)
            put('-');
        // Negating in unsigned arithmetic keeps the most negative long long representable.
        putUnsigned<10>(v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                              : static_cast<unsigned long long>(v));
    }
    size_t length() const { return _len; }

    static constexpr const char* kLower = "0123456789abcdef";
    static constexpr const char* kUpper = "0123456789ABCDEF";

private:
    char* _out;
    size_t _room;
    size_t _len = 0;
};

enum class Length { None, Long, LongLong, Size };

}  // namespace

int qarnFormatPlain(char* out, size_t room, const char* fmt, va_list args) {
    Output o(out, room);
    const char* f = fmt;
    for (;;) {
        // When no percent is left, strchrnul gives the terminating zero, so the same put copies
        // the last run of literal text.
        const char* percent = strchrnul(f, '%');
        o.put(f, static_cast<size_t>(percent - f));
        if (*percent == '\0')
            break;
        const char* c = percent + 1;
        Length length = Length::None;
        // Only l, ll and z are recognised; any other modifier or flag falls to the default case.
        if (*c == 'l') {
            ++c;
            length = Length::Long;
            if (*c == 'l') {
                ++c;
                length = Length::LongLong;
            }
        } else if (*c == 'z') {
            ++c;
            length = Length::Size;
        }
        switch (*c) {
            case 'd':
            case 'i':
                o.putSigned(length == Length::LongLong ? va_arg(args, long long)
                            : length == Length::Long   ? va_arg(args, long)
                            : length == Length::Size   ? va_arg(args, ssize_t)
                                                       : va_arg(args, int));
                break;
            case 'u':
            case 'x':
            case 'X': {
                const unsigned long long v = length == Length::LongLong ? va_arg(args, unsigned long long)
                                             : length == Length::Long   ? va_arg(args, unsigned long)
                                             : length == Length::Size   ? va_arg(args, size_t)
                                                                        : va_arg(args, unsigned int);
                if (*c == 'u')
                    o.putUnsigned<10>(v);
                else
                    o.putUnsigned<16>(v, *c == 'X' ? Output::kUpper : Output::kLower);
                break;
            }
            case 's':
            case 'c':
            case 'p':
            case '%':
                // A length on these conversions, such as %ls, is left to vsnprintf.
                if (length != Length::None)
                    return -1;
                if (*c == 's') {
                    const char* s = va_arg(args, const char*);
                    o.put(s ? s : "(null)", strlen(s ? s : "(null)"));
                } else if (*c == 'c') {
                    o.put(static_cast<char>(va_arg(args, int)));
                } else if (*c == 'p') {
                    const void* p = va_arg(args, const void*);
                    if (p == nullptr) {
                        o.put("(nil)", 5);
                    } else {
                        o.put("0x", 2);
                        o.putUnsigned<16>(reinterpret_cast<unsigned long>(p));
                    }
                } else {
                    o.put('%');
                }
                break;
            // Also reached by a lone percent at the end of fmt, whose next character is the
            // terminating zero.
            default:
                return -1;
        }
        f = c + 1;
    }
    // -1 when the count would not fit in the int result.
    return o.length() > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(o.length());
}
