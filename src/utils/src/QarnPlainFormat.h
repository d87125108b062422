// The logger's formatter for the conversions that nearly every message uses, so that a line costs
// no trip through the C library's general printf machinery. It gives exactly the bytes vsnprintf
// gives; anything beyond the few plain conversions is left to vsnprintf.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// Formats `fmt` over `args` into `out`, of which at most `room` bytes are written (no terminating
// zero), when every conversion in it is plain: %s %c %d %i %u %x %X %p %%, with no flag, width,
// precision or position, %d %i %u %x %X optionally with the length l, ll or z. Returns the length of
// the whole text, as vsnprintf would; -1 when some conversion is not plain or the text is longer than
// INT_MAX, and then `args` must not be used again (the caller passes a copy).
int qarnFormatPlain(char* out, size_t room, const char* fmt, va_list args);
