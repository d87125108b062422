/*
 * Tracks failed logins per address as the times of the last _maxFailures failures. recordFailure()
 * blocks an address when that many failures fall within the window, and refusedFor() reports the
 * wait that remains, counted from the latest failure. Once the wait has expired, refusedFor()
 * forgets the address, and recordSuccess() forgets it at once. makeRoom() bounds the map before a
 * new address is added.
 */
#include "auth/LoginThrottle.h"

#include <utility>

LoginThrottle::LoginThrottle(size_t maxFailures, Clock::duration window,
                             std::function<Clock::time_point()> now)
    : _maxFailures(maxFailures), _window(window), _now(std::move(now)) {}

LoginThrottle::Clock::duration LoginThrottle::refusedFor(const std::string& address) {
    auto it = _addresses.find(address);
    if (it == _addresses.end() || !it->second.blocked) {
        return Clock::duration::zero();
    }
    const Clock::duration since = _now() - it->second.failures.back();
    if (since < _window) {
        return _window - since;
    }
    _addresses.erase(it);
    return Clock::duration::zero();
}

void LoginThrottle::recordFailure(const std::string& address) {
    Clock::time_point now = _now();
    auto it = _addresses.find(address);
    if (it == _addresses.end()) {
        makeRoom(now);
        it = _addresses.emplace(address, Address()).first;
    }
    Address& entry = it->second;
    entry.failures.push_back(now);
    while (entry.failures.size() > _maxFailures) {
        entry.failures.pop_front();
    }
    // For example, with 3 failures allowed and a 60 s window, failures at 0, 10 and 50 s block the
    // address, since 50 − 0 ≤ 60. Failures at 0, 10 and 70 s give a span of 70 s and do not block
    // it.
    if (entry.failures.size() >= _maxFailures && now - entry.failures.front() <= _window) {
        entry.blocked = true;
    }
}

void LoginThrottle::recordSuccess(const std::string& address) {
    _addresses.erase(address);
}

void LoginThrottle::makeRoom(Clock::time_point now) {
    if (_addresses.size() < kMaxAddresses) {
        return;
    }
    auto stalest = _addresses.end();
    for (auto it = _addresses.begin(); it != _addresses.end();) {
        // Expired entries are dropped. Among the rest, the entry with the oldest latest failure is
        // evicted only if the map is still full.
        if (now - it->second.failures.back() >= _window) {
            it = _addresses.erase(it);
            continue;
        }
        if (stalest == _addresses.end() || it->second.failures.back() < stalest->second.failures.back()) {
            stalest = it;
        }
        ++it;
    }
    if (_addresses.size() >= kMaxAddresses && stalest != _addresses.end()) {
        _addresses.erase(stalest);
    }
}
