/*
 * A single round thread drains requests queued by whenAnswered. It merges their targets with the
 * schedule's into one deduplicated list, calls ask without the mutex, and then publishes the
 * answers as _latest together with the name/pid pairs it asked. Callers are answered from _latest
 * while it is fresh, attached to the round under way in _joined, or queued in _waiting for the
 * next round. Every Done runs outside the lock. The destructor sets _stop and joins, and run
 * answers whatever is still queued before it returns.
 */
#include "web/StatisticsRounds.h"

#include <qarn/QarnJson.h>
#include <qarn/QarnLogger.h>

#include <algorithm>
#include <future>
#include <set>

#include "process/VelkManager.h"

StatisticsRounds::StatisticsRounds(Call call, std::chrono::milliseconds maxAge,
                                   std::chrono::milliseconds timeout)
    : StatisticsRounds(std::move(call), maxAge, timeout, Schedule()) {}

StatisticsRounds::StatisticsRounds(Call call, std::chrono::milliseconds maxAge,
                                   std::chrono::milliseconds timeout, Schedule schedule)
    : _call(std::move(call)),
      _maxAge(maxAge),
      _timeout(timeout),
      _schedule(std::move(schedule)),
      _thread([this] { run(); }) {}

StatisticsRounds::~StatisticsRounds() {
    {
        QarnLock lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    _thread.join();
}

// A pid mismatch counts as not covered, so a restarted instance under the same name forces a new
// round.
bool StatisticsRounds::covers(const std::map<std::string, pid_t>& asked, const std::vector<Target>& targets) {
    for (const Target& target : targets) {
        auto found = asked.find(target.name);
        if (found == asked.end() || found->second != target.pid) {
            return false;
        }
    }
    return true;
}

bool StatisticsRounds::freshFor(const std::vector<Target>& targets, Clock::time_point now) const {
    // With _maxAge 1000 ms, a round that finished 1200 ms ago is stale even if it asked every
    // target.
    return _latest && now - _finished <= _maxAge && covers(_latestAsked, targets);
}

bool StatisticsRounds::due(Clock::time_point now) const {
    return _schedule.interval.count() > 0 && now - _lastStart >= _schedule.interval;
}

void StatisticsRounds::whenAnswered(const std::vector<Target>& targets, Done done) {
    std::shared_ptr<const Answers> answers;
    {
        QarnLock lock(_mutex);
        // No targets need no round, so the answer is an empty map at once.
        if (targets.empty()) {
            answers = std::make_shared<const Answers>();
        } else if (freshFor(targets, Clock::now())) {
            answers = _latest;
        } else if (_stop) {
            answers = _latest ? _latest : std::make_shared<const Answers>();
        } else if (_running && covers(_runningAsked, targets)) {
            // The round under way asked after them already: its answers are as fresh as any.
            _joined.push_back(Waiter{targets, std::move(done)});
            return;
        } else {
            _waiting.push_back(Waiter{targets, std::move(done)});
            _wake.notify_all();
            return;
        }
    }
    // done runs after the lock is released, never under _mutex.
    done(answers);
}

std::shared_ptr<const StatisticsRounds::Answers> StatisticsRounds::answers(
    const std::vector<Target>& targets) {
    auto promise = std::make_shared<std::promise<std::shared_ptr<const Answers>>>();
    std::future<std::shared_ptr<const Answers>> future = promise->get_future();
    whenAnswered(targets, [promise](std::shared_ptr<const Answers> answers) { promise->set_value(answers); });
    // Blocks until done runs, either at once or on the round thread. The lambda holds its own
    // share of the promise, so the promise lives as long as the Done.
    return future.get();
}

unsigned long StatisticsRounds::rounds() {
    QarnLock lock(_mutex);
    return _rounds;
}

StatisticsRounds::Round StatisticsRounds::latest() {
    QarnLock lock(_mutex);
    return Round{_latest, _latestAsked, _finished};
}

void StatisticsRounds::run() {
    QarnUniqueLock lock(_mutex);
    for (;;) {
        // Woken by work, by the destructor or by the schedule; the deadline only bounds each wait.
        const Clock::time_point now = Clock::now();
        // Waits at most one second, or until the next scheduled start if that is sooner: with a
        // 500 ms interval and the last start 200 ms ago, it wakes after 300 ms.
        Clock::time_point until = now + std::chrono::seconds(1);
        if (_schedule.interval.count() > 0) {
            until = std::min(until, _lastStart + _schedule.interval);
        }
        if (!lock.waitFor(_wake, until - now, [this]() NO_THREAD_SAFETY_ANALYSIS {
                return _stop || !_waiting.empty() || due(Clock::now());
            })) {
            continue;
        }
        if (_stop) {
            break;
        }
        _lastStart = Clock::now();
        std::vector<Waiter> batch;
        // Swapping empties _waiting under the lock, so callers that arrive during the round queue
        // for the next one or join this one.
        batch.swap(_waiting);
        // Everybody's instances in one round.
        std::vector<Target> targets;
        std::map<std::string, pid_t> asked;
        auto add = [&](const Target& target) {
            // Targets are deduplicated by name, and the first pid seen for a name is the one
            // asked.
            if (asked.emplace(target.name, target.pid).second) {
                targets.push_back(target);
            }
        };
        for (const Waiter& waiter : batch) {
            for (const Target& target : waiter.targets) {
                add(target);
            }
        }
        _running = true;
        lock.unlock();
        if (_schedule.targets) {
            for (const Target& target : _schedule.targets()) {
                add(target);
            }
        }
        lock.lock();
        _runningAsked = asked;
        lock.unlock();
        // The bus call can take up to _timeout, and it runs unlocked so whenAnswered never waits
        // for it.
        std::shared_ptr<const Answers> answers = ask(targets);
        lock.lock();
        _latest = answers;
        _latestAsked.swap(_runningAsked);
        _finished = Clock::now();
        _running = false;
        ++_rounds;
        // Callers that joined mid-round are answered with this round's results, together with the
        // batch that started it.
        for (Waiter& waiter : _joined) {
            batch.push_back(std::move(waiter));
        }
        _joined.clear();
        lock.unlock();
        for (Waiter& waiter : batch) {
            waiter.done(answers);
        }
        if (_schedule.observe) {
            _schedule.observe(targets, *answers);
        }
        lock.lock();
    }
    // Nobody is left waiting for ever.
    std::vector<Waiter> rest;
    rest.swap(_waiting);
    std::shared_ptr<const Answers> last = _latest ? _latest : std::make_shared<const Answers>();
    lock.unlock();
    for (Waiter& waiter : rest) {
        waiter.done(last);
    }
}

std::shared_ptr<const StatisticsRounds::Answers> StatisticsRounds::ask(const std::vector<Target>& targets) {
    if (targets.empty()) {
        return std::make_shared<const Answers>();
    }
    std::vector<std::string> busNames;
    for (const Target& target : targets) {
        // Replies are matched to targets by index, so the call must return one answer per bus
        // name, in the same order.
        busNames.push_back(VelkManager::kCoreBusNamePrefix + target.name);
    }
    std::vector<InstanceStatisticsAnswer> replies = _call(busNames, _timeout);
    auto answers = std::make_shared<Answers>();
    for (size_t i = 0; i < targets.size(); ++i) {
        const Target& target = targets[i];
        std::string error = replies[i].error;
        // An ok reply with empty text and no error adds no entry for that instance.
        if (replies[i].ok && !replies[i].text.empty()) {
            try {
                (*answers)[target.name] = qarnToJson(replies[i].text);
            } catch (const Json::Exception& e) {
                // An instance that answers something other than JSON is reported like a failed call.
                error = e.what();
            }
        }
        if (!replies[i].ok || !error.empty()) {
            auto logged = _failed.find(target.name);
            // Logs only when the error text changes, so a failure repeated on every round appears
            // once. The erase after a success re-arms it.
            if (logged == _failed.end() || logged->second != error) {
                QARN_ERR("Error while getting statistics, %s from Velk \"%s\" (pid=%d)", error.c_str(),
                         target.name.c_str(), target.pid);
                _failed[target.name] = error;
            }
            (*answers)[target.name] = "ERROR: " + error;
        } else {
            _failed.erase(target.name);
        }
    }
    return answers;
}
