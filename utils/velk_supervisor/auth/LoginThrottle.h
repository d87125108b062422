// Failed logins per peer address: after `maxFailures` failures within
// `window`, the address is refused without checking its logins until a whole
// window has passed since its last failure. Refused attempts are not failures:
// they neither count nor extend the refusal, so the lock ends when it said it
// would. Successful logins are never delayed; one clears its address. The table
// holds at most kMaxAddresses addresses, dropping the stalest first. No lock of
// its own: the web API serialises its callers.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxFailures = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr size_t kMaxAddresses = 10000;

    explicit LoginThrottle(size_t maxFailures = kMaxFailures, Clock::duration window = kWindow,
                           std::function<Clock::time_point()> now = &Clock::now);

    // How much longer logins from `address` are refused; zero when they are not.
    Clock::duration refusedFor(const std::string& address);
    void recordFailure(const std::string& address);
    void recordSuccess(const std::string& address);

private:
    struct Address {
        std::deque<Clock::time_point> failures;  // oldest first, at most maxFailures
        bool blocked = false;
    };

    void makeRoom(Clock::time_point now);

    size_t _maxFailures;
    Clock::duration _window;
    std::function<Clock::time_point()> _now;
    std::unordered_map<std::string, Address> _addresses;
};
