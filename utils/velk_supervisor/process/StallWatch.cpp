/*
 * Keeps, per instance name, when the instance last answered and when its progress count last
 * changed, and turns each statistics round into a list of newly stalled processes. A record is
 * reset whenever the pid behind a name changes, so each process is judged from its own start and
 * reported at most once. Names not among this round's watched candidates are dropped at the end.
 */
#include "process/StallWatch.h"

#include <set>

namespace {

bool isFailure(const Json::Value& answer) {
    // Only a string starting with the prefix counts as a failed call; any other value, including
    // the null used for an asked instance with no entry in answers, counts as an answer.
    return answer.isString() && answer.asString().rfind("ERROR: ", 0) == 0;
}

}  // namespace

std::vector<StallWatch::Stall> StallWatch::observe(const std::vector<Candidate>& candidates,
                                                   const std::map<std::string, pid_t>& asked,
                                                   const std::map<std::string, Json::Value>& answers,
                                                   Clock::time_point now) {
    std::vector<Stall> stalls;
    std::set<std::string> current;
    for (const Candidate& candidate : candidates) {
        if (!candidate.configFetched || candidate.timeout.count() <= 0) {
            continue;  // its clock starts once it has its configuration (again, after a change)
        }
        current.insert(candidate.name);
        Seen& seen = _seen[candidate.name];
        if (seen.pid != candidate.pid) {
            seen = Seen();
            seen.pid = candidate.pid;
            seen.answeredAt = now;
            seen.grewAt = now;
        }
        auto round = asked.find(candidate.name);
        if (round == asked.end() || round->second != candidate.pid) {
            continue;  // not asked this round (started during it): judged by the next
        }
        auto answer = answers.find(candidate.name);
        const Json::Value none;
        const Json::Value& value = answer == answers.end() ? none : answer->second;
        if (!isFailure(value)) {
            seen.answeredAt = now;
            const Json::Value& progress = value.isObject() ? value["progress"] : none;
            if (progress.isUInt64()) {
                const uint64_t count = progress.asUInt64();
                // The first reading only sets the baseline; grewAt moves when a later count
                // differs, so 120 then 120 keeps it and 120 then 150 moves it to now.
                if (seen.progress && count != *seen.progress) {
                    seen.grewAt = now;
                }
                seen.progress = count;
            }
        }
        if (seen.reported) {
            continue;
        }
        const std::string seconds = std::to_string(candidate.timeout.count()) + " s";
        // Silence is checked first: with a 30 s timeout, a process that last answered 31 s ago is
        // reported as not answering even if its progress stopped too.
        if (now - seen.answeredAt >= candidate.timeout) {
            stalls.push_back(Stall{candidate.name, candidate.pid, "Velk does not answer for " + seconds});
        } else if (seen.progress && now - seen.grewAt >= candidate.timeout) {
            stalls.push_back(
                Stall{candidate.name, candidate.pid, "Velk stalled: no encoded picture for " + seconds});
        } else {
            continue;
        }
        seen.reported = true;
    }
    // Instances without a watched process start afresh when they have one again.
    for (auto it = _seen.begin(); it != _seen.end();) {
        it = current.count(it->first) ? std::next(it) : _seen.erase(it);
    }
    return stalls;
}
