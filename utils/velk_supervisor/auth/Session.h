// One login session: the cookie token, the time of its last use, free data and
// the account it was opened for (so that the account's removal can end it).
#pragma once

#include <json/json.h>
#include <qarn/NSTime.h>

#include <string>

class Session {
public:
    static constexpr int64_t kLifetimeSeconds = 3600;
    // The account of a session stored before sessions named their account.
    static constexpr int kNoUser = -1;

    Session() = default;
    Session(std::string token, NSTime time, Json::Value data = Json::Value(), int userId = kNoUser)
        : token(std::move(token)), time(time), data(std::move(data)), userId(userId) {}

    // Used within the last hour, by whole seconds of the wall clock.
    bool isValid() const;
    bool isValidAt(const NSTime& now) const;

    std::string token;  // 32 lower-case hexadecimal digits
    NSTime time;        // wall clock, microseconds
    Json::Value data;
    int userId = kNoUser;  // account id; kNoUser: unknown
};
