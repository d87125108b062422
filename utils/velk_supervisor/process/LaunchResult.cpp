/*
 * Publishes the latest apply task's result by ticket. begin hands out increasing tickets, and
 * finish stores a value only for the newest ticket and wakes fetch. A snapshot is pending while
 * the newest ticket has not finished.
 */
#include "process/LaunchResult.h"

uint64_t LaunchResult::begin() {
    QarnLock lock(_mutex);
    return ++_begun;
}

void LaunchResult::finish(uint64_t ticket, const Json::Value& value) {
    {
        QarnLock lock(_mutex);
        if (ticket != _begun) {
            return;  // superseded: only the latest task's result is shown
        }
        _value = value;
        _ended = ticket;
    }
    _finished.notify_all();
}

void LaunchResult::set(const Json::Value& value) {
    QarnLock lock(_mutex);
    _value = value;
}

LaunchResult::Snapshot LaunchResult::latest() const {
    QarnLock lock(_mutex);
    Snapshot snapshot;
    snapshot.value = _value;
    snapshot.pending = _ended != _begun;
    return snapshot;
}

Json::Value LaunchResult::fetch(std::chrono::milliseconds deadline) {
    QarnUniqueLock lock(_mutex);
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Loops to survive spurious wakeups and gives up at the deadline, returning whatever value is
    // stored.
    while (_ended != _begun && lock.waitUntil(_finished, until) != std::cv_status::timeout) {
    }
    return _value;
}
