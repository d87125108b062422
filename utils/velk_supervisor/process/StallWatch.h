// Finds instances that live but do nothing: their "progress" (pictures
// encoded, in their statistics) has not grown, or they have not answered for
// statistics at all, for their stall timeout, while their process runs and
// has fetched its configuration. Fed with every statistics round, on the
// rounds' thread only: it holds no lock and calls nobody; the caller ends what
// it reports. An instance that never reports "progress" is judged by its
// answers alone.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class StallWatch {
public:
    typedef std::chrono::steady_clock Clock;

    struct Candidate {
        std::string name;
        pid_t pid = 0;
        bool configFetched = false;
        std::chrono::seconds timeout{0};  // 0: not watched
    };
    struct Stall {
        std::string name;
        pid_t pid = 0;
        std::string reason;  // "Velk stalled: ..." or "Velk does not answer ..."
    };

    // `candidates`: every instance with a process now; `asked`: name -> pid of
    // those the round asked; `answers`: its answers (an "ERROR: " string for a
    // failed call). Each stall is reported once per process.
    std::vector<Stall> observe(const std::vector<Candidate>& candidates,
                               const std::map<std::string, pid_t>& asked,
                               const std::map<std::string, Json::Value>& answers, Clock::time_point now);

private:
    struct Seen {
        pid_t pid = 0;
        Clock::time_point answeredAt;
        Clock::time_point grewAt;
        std::optional<uint64_t> progress;
        bool reported = false;
    };
    std::map<std::string, Seen> _seen;
};
