/*
 * Samples sit in a map keyed by second, so the first element is always the oldest one. Trimming to
 * the window happens in clearOldValues, which getAverage calls before summing.
 */
#include "stats/Aproximator.h"

#include <qarn/NSTime.h>

void Aproximator::set(double x) {
    setAt(NSTime::nowRelative().toTimeT(), x);
}

void Aproximator::setAt(int64_t second, double x) {
    _samples[second] = x;
}

void Aproximator::clearOldValues() {
    while (_samples.size() > _window) {
        _samples.erase(_samples.begin());
    }
}

double Aproximator::getAverage() {
    if (_samples.empty()) {
        return 0;
    }
    clearOldValues();
    double sum = 0;
    for (const auto& sample : _samples) {
        sum += sample.second;
    }
    return sum / static_cast<double>(_samples.size());
}
