/*
 * Decides how long each automatic restart waits, using the times of recent immediate restarts and
 * a doubling delay. The state can be saved and restored as JSON, with time points written as
 * microseconds of the steady clock.
 */
#include "process/RestartBackoff.h"

#include <algorithm>

std::chrono::milliseconds RestartBackoff::nextDelay(Clock::time_point now, const RestartBackoffRules& rules,
                                                    bool& began) {
    began = false;
    // A process that ran at least resetAfter clears the crash history, so the delay and the window
    // start over.
    if (now - _startedAt >= rules.resetAfter) {
        _recent.clear();
        _delay = std::chrono::milliseconds(0);
    }
    if (_delay.count() > 0) {
        // Once backing off, every further call doubles the delay: with the default rules 100, 200,
        // 400 ms and so on, capped at 30000.
        _delay = std::min(_delay * 2, rules.maxDelay);
        return _delay;
    }
    // Drops restarts older than the window. With the defaults, five immediate restarts within ten
    // seconds make the sixth wait firstDelay.
    while (!_recent.empty() && now - _recent.front() >= rules.window) {
        _recent.pop_front();
    }
    if (_recent.size() >= rules.quickRestarts) {
        _delay = std::min(rules.firstDelay, rules.maxDelay);
        began = true;
        return _delay;
    }
    // Only immediate restarts are recorded in the window.
    _recent.push_back(now);
    return std::chrono::milliseconds(0);
}

namespace {

Json::Int64 microsOf(RestartBackoff::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

RestartBackoff::Clock::time_point timeOf(const Json::Value& us) {
    return RestartBackoff::Clock::time_point(
        std::chrono::duration_cast<RestartBackoff::Clock::duration>(std::chrono::microseconds(us.asInt64())));
}

}  // namespace

Json::Value RestartBackoff::toJson() const {
    Json::Value value(Json::objectValue);
    Json::Value recent(Json::arrayValue);
    for (const Clock::time_point& t : _recent) {
        recent.append(microsOf(t));
    }
    value["recent"] = recent;
    value["delay_ms"] = static_cast<Json::Int64>(_delay.count());
    value["started_at"] = microsOf(_startedAt);
    value["waiting_until"] = waitingUntil ? Json::Value(microsOf(*waitingUntil)) : Json::Value();
    return value;
}

void RestartBackoff::fromJson(const Json::Value& value) {
    _recent.clear();
    // A missing "recent" reads as null, and the loop then runs no times.
    for (const Json::Value& t : value["recent"]) {
        _recent.push_back(timeOf(t));
    }
    _delay = std::chrono::milliseconds(value["delay_ms"].asInt64());
    _startedAt = timeOf(value["started_at"]);
    waitingUntil.reset();
    if (!value["waiting_until"].isNull()) {
        waitingUntil = timeOf(value["waiting_until"]);
    }
}
