// The instances' own statistics ("velk_stats" of "/stat.json"), asked over
// D-Bus in rounds on a thread of their own. One round runs at a time and is
// shared by every caller; a round finished within the last `maxAge` that
// asked the same processes answers later callers too, so polling by any number
// of clients costs at most one round per `maxAge`, and nobody waits for a
// round while holding a lock. A call that fails is logged once, not once per
// request, until it answers again or fails otherwise.
//
// With a schedule, a round also runs every `interval` on its own, asking the
// instances the schedule names (with those callers wait for), and hands its
// answers to the schedule's observer on the round thread: the supervisor
// watches its instances whether or not anybody asks.
#pragma once

#include <json/json.h>
#include <qarn/QarnThreadSafety.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbus/InstanceStatisticsCalls.h"

class StatisticsRounds {
public:
    using Clock = std::chrono::steady_clock;
    // Asks the bus names at once, within the time-out in all (qarnDBusCallStatistics).
    using Call = std::function<std::vector<InstanceStatisticsAnswer>(const std::vector<std::string>& busNames,
                                                                     std::chrono::milliseconds timeout)>;
    struct Target {
        std::string name;  // instance name
        pid_t pid;         // for the log line
    };
    // Instance name -> its "velk_stats": the parsed document, or "ERROR: " and
    // the reason; absent when the instance had nothing to report.
    using Answers = std::map<std::string, Json::Value>;
    using Done = std::function<void(std::shared_ptr<const Answers>)>;
    struct Schedule {
        std::chrono::milliseconds interval{0};  // 0: rounds only when asked
        // The instances to ask; called on the round thread, without this object's lock.
        std::function<std::vector<Target>()> targets;
        // Every round's targets and answers, on the round thread, without this object's lock.
        std::function<void(const std::vector<Target>&, const Answers&)> observe;
    };
    // The latest round: its answers and the processes it asked (name -> pid).
    struct Round {
        std::shared_ptr<const Answers> answers;  // null before the first round
        std::map<std::string, pid_t> asked;
        Clock::time_point finished;
    };

    static constexpr std::chrono::milliseconds kMaxAge{1000};
    static constexpr std::chrono::milliseconds kCallTimeout{1000};

    explicit StatisticsRounds(Call call = qarnDBusCallStatistics, std::chrono::milliseconds maxAge = kMaxAge,
                              std::chrono::milliseconds timeout = kCallTimeout);
    StatisticsRounds(Call call, std::chrono::milliseconds maxAge, std::chrono::milliseconds timeout,
                     Schedule schedule);
    // Ends the round thread; callers still waiting are answered from what there is.
    ~StatisticsRounds();
    StatisticsRounds(const StatisticsRounds&) = delete;
    StatisticsRounds& operator=(const StatisticsRounds&) = delete;

    // Calls `done` with answers that cover `targets`: at once (on this thread)
    // from the latest round when it is fresh and asked them all, else on the
    // round thread after the round under way (when it asks them all) or the next.
    void whenAnswered(const std::vector<Target>& targets, Done done) EXCLUDES(_mutex);
    // The same, waiting for them.
    std::shared_ptr<const Answers> answers(const std::vector<Target>& targets);

    // Rounds run so far.
    unsigned long rounds() EXCLUDES(_mutex);
    // Without waiting.
    Round latest() EXCLUDES(_mutex);

private:
    struct Waiter {
        std::vector<Target> targets;
        Done done;
    };
    void run() EXCLUDES(_mutex);
    // Asks `targets` and logs what failed anew.
    std::shared_ptr<const Answers> ask(const std::vector<Target>& targets);
    bool freshFor(const std::vector<Target>& targets, Clock::time_point now) const REQUIRES(_mutex);
    // Whether `asked` holds every target, with the same process.
    static bool covers(const std::map<std::string, pid_t>& asked, const std::vector<Target>& targets);
    bool due(Clock::time_point now) const REQUIRES(_mutex);

    const Call _call;
    const std::chrono::milliseconds _maxAge;
    const std::chrono::milliseconds _timeout;
    const Schedule _schedule;

    QarnMutex _mutex;
    std::condition_variable _wake;
    std::vector<Waiter> _waiting GUARDED_BY(_mutex);                // for the next round
    std::vector<Waiter> _joined GUARDED_BY(_mutex);                 // for the round under way
    bool _running GUARDED_BY(_mutex) = false;                       // a round is under way
    std::map<std::string, pid_t> _runningAsked GUARDED_BY(_mutex);  // what it asks
    std::shared_ptr<const Answers> _latest GUARDED_BY(_mutex);
    std::map<std::string, pid_t> _latestAsked GUARDED_BY(_mutex);  // what the latest round asked
    Clock::time_point _finished GUARDED_BY(_mutex);
    Clock::time_point _lastStart GUARDED_BY(_mutex);  // of the latest round
    unsigned long _rounds GUARDED_BY(_mutex) = 0;
    bool _stop GUARDED_BY(_mutex) = false;
    std::map<std::string, std::string> _failed;  // round thread only: name -> last logged error
    std::thread _thread;                         // last: starts once the rest is set
};
