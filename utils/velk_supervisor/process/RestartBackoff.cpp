#include "process/RestartBackoff.h"

#include <algorithm>

std::chrono::milliseconds RestartBackoff::nextDelay(Clock::time_point now, const RestartBackoffRules& rules,
                                                    bool& began) {
    began = false;
    if (now - _startedAt >= rules.resetAfter) {
        _recent.clear();
        _delay = std::chrono::milliseconds(0);
    }
    if (_delay.count() > 0) {
        _delay = std::min(_delay * 2, rules.maxDelay);
        return _delay;
    }
    while (!_recent.empty() && now - _recent.front() >= rules.window) {
        _recent.pop_front();
    }
    if (_recent.size() >= rules.quickRestarts) {
        _delay = std::min(rules.firstDelay, rules.maxDelay);
        began = true;
        return _delay;
    }
    _recent.push_back(now);
    return std::chrono::milliseconds(0);
}
