// One login session: the cookie token, the time of its last use and free data.
#pragma once

#include <json/json.h>
#include <qarn/NSTime.h>

#include <string>

class Session {
public:
    static constexpr int64_t kLifetimeSeconds = 3600;

    Session() = default;
    Session(std::string token, NSTime time, Json::Value data = Json::Value())
        : token(std::move(token)), time(time), data(std::move(data)) {}

    // Used within the last hour, by whole seconds of the wall clock.
    bool isValid() const;
    bool isValidAt(const NSTime& now) const;

    std::string token;  // 32 lower-case hexadecimal digits
    NSTime time;        // wall clock, microseconds
    Json::Value data;
};
