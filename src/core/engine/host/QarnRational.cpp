// The host side of QarnRational: the SDK 8.2 plug-in imports rescale from the host program.
#include "QarnRational.h"

#include <limits>

int64_t QarnRational::rescale(int64_t value, const QarnRational& from, const QarnRational& to) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (value == kMin || value == kMax) {
        return value;
    }
    if (from.den == 0 || to.num == 0) {
        return kMin;
    }
    // |value x num x den| < 2^125: exact in 128 bits.
    __int128 numerator = static_cast<__int128>(value) * from.num * to.den;
    __int128 denominator = static_cast<__int128>(from.den) * to.num;
    if (denominator < 0) {
        numerator = -numerator;
        denominator = -denominator;
    }
    const __int128 half = denominator / 2;
    const __int128 result =
        numerator >= 0 ? (numerator + half) / denominator : -((-numerator + half) / denominator);
    if (result <= kMin || result >= kMax) {
        return kMin;
    }
    return static_cast<int64_t>(result);
}
