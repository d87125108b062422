// Running average over the last `window` samples, at most one per second of
// the monotonic clock (a later sample in the same second replaces the earlier).
#pragma once

#include <cstdint>
#include <map>

class Aproximator {
public:
    explicit Aproximator(unsigned window) : _window(window) {}

    void set(double x);
    // Keyed by whole seconds of the monotonic clock (the seam for tests).
    void setAt(int64_t second, double x);
    void clearOldValues();
    // 0 when empty.
    double getAverage();

private:
    unsigned _window;
    std::map<int64_t, double> _samples;
};
