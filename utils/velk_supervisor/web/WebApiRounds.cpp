// The statistics rounds on the supervisor's own schedule: which instances they
// ask, and the stall watch that judges every round. Runs on the rounds'
// thread; the manager's lock is taken only to read the table and to end a
// stalled process, never across a call to an instance.
#include "process/VelkManager.h"
#include "web/WebApi.h"

StatisticsRounds::Schedule WebApi::statisticsSchedule(std::chrono::milliseconds interval) {
    StatisticsRounds::Schedule schedule;
    schedule.interval = interval;
    if (interval.count() <= 0) {
        return schedule;
    }
    schedule.targets = [this] {
        std::vector<StatisticsRounds::Target> targets;
        QarnLock lock(_velkManager.mutex());
        for (const auto& target : _velkManager.statisticsTargets()) {
            targets.push_back(StatisticsRounds::Target{target.first, target.second});
        }
        return targets;
    };
    schedule.observe = [this](const std::vector<StatisticsRounds::Target>& asked,
                              const StatisticsRounds::Answers& answers) { watchStalls(asked, answers); };
    return schedule;
}

void WebApi::watchStalls(const std::vector<StatisticsRounds::Target>& asked,
                         const StatisticsRounds::Answers& answers) {
    std::vector<StallWatch::Candidate> candidates;
    {
        QarnLock lock(_velkManager.mutex());
        candidates = _velkManager.stallCandidates();
    }
    std::map<std::string, pid_t> askedPids;
    for (const StatisticsRounds::Target& target : asked) {
        askedPids[target.name] = target.pid;
    }
    for (const StallWatch::Stall& stall :
         _stallWatch.observe(candidates, askedPids, answers, StallWatch::Clock::now())) {
        _velkManager.endStalled(stall.name, stall.pid, stall.reason);
    }
}
