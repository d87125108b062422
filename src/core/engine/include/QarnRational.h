// A ratio of two signed 32-bit integers: time bases, frame rates, aspect ratios.
// Shared by the transcoder and the engine plug-ins; its layout is part of their interface.
#pragma once

#include <cstdint>

class QarnRational {
public:
    QarnRational() : num(0), den(0) {}
    QarnRational(int32_t numerator, int32_t denominator) : num(numerator), den(denominator) {}

    // value x from / to, rounded to the nearest integer (halves away from zero), computed without
    // intermediate overflow. INT64_MIN ("no time stamp") and INT64_MAX pass through unchanged; a zero
    // denominator of `from`, a zero numerator of `to`, or a result outside (INT64_MIN, INT64_MAX) gives
    // INT64_MIN. Defined by the host program; the plug-ins import it.
    static int64_t rescale(int64_t value, const QarnRational& from, const QarnRational& to);

    int32_t num;
    int32_t den;
};

inline bool operator==(const QarnRational& a, const QarnRational& b) {
    return a.num == b.num && a.den == b.den;
}
inline bool operator!=(const QarnRational& a, const QarnRational& b) {
    return !(a == b);
}
