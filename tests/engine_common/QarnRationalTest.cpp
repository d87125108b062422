/*
 * Tests QarnRational's default value and its rescale of a time stamp from one time base to
 * another. rescale rounds to nearest with halves away from zero. It uses a wide intermediate so
 * that large products do not overflow. It passes INT64_MIN and INT64_MAX through unchanged, and
 * gives INT64_MIN for a zero unit or a result that does not fit in 64 bits.
 */
#include "QarnRational.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(QarnRationalTest, DefaultIsZeroOverZero) {
    const QarnRational r;
    EXPECT_EQ(0, r.num);
    EXPECT_EQ(0, r.den);
}

// Worked case: 1 x 1001/60000 in units of 1/90000 is 1001 x 90000 / 60000 = 1501.5, which rounds
// away from zero to 1502, and to -1502 for -1. A negative numerator in either unit flips the sign:
// 7 x -1/2 = -3.5 gives -4.
TEST(QarnRationalTest, RescaleRoundsToNearestWithHalvesAwayFromZero) {
    const struct {
        int64_t value;
        QarnRational from;
        QarnRational to;
        int64_t expected;
    } cases[] = {
        {1, {1, 25}, {1, 90000}, 3600},
        {3, {1, 50}, {1, 90000}, 5400},        // half a frame of 25 fps in 1/90000
        {1, {1001, 60000}, {1, 90000}, 1502},  // 1501.5 rounds up
        {-1, {1001, 60000}, {1, 90000}, -1502},
        {1, {1, 3}, {1, 1}, 0},
        {2, {1, 3}, {1, 1}, 1},
        {3600, {1, 90000}, {1, 25}, 1},
        {1799, {1, 90000}, {1, 50}, 1},  // 0.999...
        {899, {1, 90000}, {1, 50}, 0},   // 0.4994...
        {900, {1, 90000}, {1, 50}, 1},   // exactly 0.5
        {-900, {1, 90000}, {1, 50}, -1},
        {0, {1, 25}, {1, 90000}, 0},
        {7, {-1, 2}, {1, 1}, -4},  // -3.5
        {7, {1, 2}, {-1, 1}, -4},
        {INT64_MAX / 2, {2, 1}, {1, 1}, INT64_MAX - 1},                        // 128-bit intermediate
        {int64_t(1) << 62, {INT32_MAX, 1}, {INT32_MAX, 1}, int64_t(1) << 62},  // no overflow in between
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, QarnRational::rescale(c.value, c.from, c.to))
            << c.value << " x " << c.from.num << "/" << c.from.den << " -> " << c.to.num << "/" << c.to.den;
    }
}

// INT64_MIN doubles as the missing-stamp marker and the failure result, so a caller cannot tell
// the two apart.
TEST(QarnRationalTest, RescaleKeepsMissingTimeStampsAndRefusesImpossibleUnits) {
    EXPECT_EQ(INT64_MIN, QarnRational::rescale(INT64_MIN, {1, 25}, {1, 90000}));
    EXPECT_EQ(INT64_MAX, QarnRational::rescale(INT64_MAX, {1, 25}, {1, 90000}));
    EXPECT_EQ(INT64_MIN, QarnRational::rescale(5, {1, 0}, {1, 90000}));              // zero denominator
    EXPECT_EQ(INT64_MIN, QarnRational::rescale(5, {1, 25}, {0, 1}));                 // zero target unit
    EXPECT_EQ(INT64_MIN, QarnRational::rescale(INT64_MAX - 1, {90000, 1}, {1, 1}));  // beyond 64 bits
    EXPECT_EQ(INT64_MIN, QarnRational::rescale(INT64_MIN + 1, {2, 1}, {1, 1}));
}

}  // namespace
