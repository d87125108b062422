/*
 * Implements the dispatcher over poll(). libdbus hands in socket watches and timeouts through
 * add_watch and add_timeout; the dispatcher keeps them as records in two lists guarded by _mutex.
 * do_iteration collects the enabled watches and the nearest timeout under the mutex, polls them
 * together with an eventfd, then fires overdue timeouts and ready watches with the mutex released.
 * Before handling each one it checks under the mutex that the record is still listed, since
 * rem_watch and rem_timeout may delete it meanwhile. wake() writes the eventfd, so a record change
 * or leave() ends a blocked poll.
 */
#include "dbus/QarnBusDispatcher.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace {
typedef std::chrono::steady_clock Clock;
// A blocking caller times its own call out; only fire what it left behind.
constexpr std::chrono::milliseconds kTimeoutGrace(1000);
// Bounds the wait should a blocking call on another thread have read messages
// without anyone waking us.
constexpr int kMaxWaitMs = 1000;
}  // namespace

class QarnBusDispatcher::QarnWatch : public DBus::Watch {
public:
    // The descriptor and flags are copied once; only the enabled state changes later, through
    // toggle().
    QarnWatch(DBus::Watch::Internal* wi, QarnBusDispatcher* dispatcher)
        : DBus::Watch(wi),
          _dispatcher(dispatcher),
          fd(descriptor()),
          flags(DBus::Watch::flags()),
          enabled(DBus::Watch::enabled()) {}
    // libdbus calls this with its connection lock held: record and wake only.
    void toggle() override {
        enabled = DBus::Watch::enabled();
        _dispatcher->wake();
    }

    QarnBusDispatcher* _dispatcher;
    const int fd;
    const int flags;
    // Atomic because toggle() writes it without _mutex while do_iteration reads it under the
    // mutex.
    std::atomic<bool> enabled;
};

class QarnBusDispatcher::QarnTimeout : public DBus::Timeout {
public:
    QarnTimeout(DBus::Timeout::Internal* ti, QarnBusDispatcher* dispatcher)
        : DBus::Timeout(ti), _dispatcher(dispatcher) {
        reset();
    }
    void toggle() override {
        {
            std::lock_guard<std::mutex> lock(_dispatcher->_mutex);
            reset();
        }
        _dispatcher->wake();
    }
    // Caller holds the dispatcher's _mutex (or is constructing).
    void reset() {
        enabled = DBus::Timeout::enabled();
        intervalMs = DBus::Timeout::interval();
        // Example: a 25000 ms interval becomes due 26000 ms from now, because of the one-second
        // grace.
        due = Clock::now() + std::chrono::milliseconds(intervalMs) + kTimeoutGrace;
    }

    QarnBusDispatcher* _dispatcher;
    bool enabled = false;   // guarded by the dispatcher's _mutex
    int intervalMs = 0;     // guarded by the dispatcher's _mutex
    Clock::time_point due;  // guarded by the dispatcher's _mutex
};

QarnBusDispatcher::QarnBusDispatcher() {
    // Non-blocking, so wake() never blocks when the counter is full and do_iteration can drain it
    // until read fails.
    _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wakeFd < 0)
        throw std::runtime_error("eventfd failed");
}

QarnBusDispatcher::~QarnBusDispatcher() {
    // Prevents connections created afterwards from picking up a destroyed dispatcher.
    if (DBus::default_dispatcher == this)
        DBus::default_dispatcher = nullptr;
    close(_wakeFd);
}

void QarnBusDispatcher::enter() {
    // Checked before each pass, so a leave() made before enter() makes it return at once.
    while (!_leaving.load())
        do_iteration();
}

void QarnBusDispatcher::leave() {
    // Only an atomic store and a write(), which keeps it async-signal-safe; the flag is set before
    // waking so the woken pass sees it.
    _leaving.store(true);
    wake();
}

void QarnBusDispatcher::wake() {
    uint64_t one = 1;
    ssize_t ignored = write(_wakeFd, &one, sizeof one);  // EAGAIN: already pending
    (void)ignored;
}

void QarnBusDispatcher::do_iteration() {
    uint64_t count;
    // Drained before dispatching and polling, so any wake() written after this point ends the
    // coming poll.
    while (read(_wakeFd, &count, sizeof count) > 0) {
    }
    // Handles messages that another thread's blocking call read into the queue, which no socket
    // readiness would report.
    dispatch_pending();

    std::vector<pollfd> fds;
    std::vector<QarnWatch*> polled;
    int waitMs = kMaxWaitMs;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (QarnWatch* watch : _watches) {
            if (!watch->enabled)
                continue;
            short events = POLLHUP | POLLERR;
            if (watch->flags & DBUS_WATCH_READABLE)
                events |= POLLIN;
            if (watch->flags & DBUS_WATCH_WRITABLE)
                events |= POLLOUT;
            fds.push_back(pollfd{watch->fd, events, 0});
            polled.push_back(watch);
        }
        const Clock::time_point now = Clock::now();
        for (QarnTimeout* timeout : _timeouts) {
            if (!timeout->enabled)
                continue;
            // Example: a timeout due in 300 ms lowers waitMs from 1000 to 300; an overdue one
            // gives 0.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout->due - now).count();
            if (left < waitMs)
                waitMs = left < 0 ? 0 : static_cast<int>(left);
        }
    }
    // Added last, so the loop over handled descriptors stops before it and polled[i] lines up with
    // fds[i].
    fds.push_back(pollfd{_wakeFd, POLLIN, 0});
    // Messages still queued mean the poll must not sleep.
    if (has_something_to_dispatch())
        waitMs = 0;

    // An interrupted poll still goes on to the timeouts; any other failure ends this pass and
    // enter() simply runs another.
    if (poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR)
        return;

    // Handle without holding _mutex: libdbus takes its connection lock here,
    // and calls rem_watch/rem_timeout with that lock held.
    std::vector<DBus::Timeout*> expired;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const Clock::time_point now = Clock::now();
        for (QarnTimeout* timeout : _timeouts) {
            if (timeout->enabled && timeout->due <= now) {
                // Rescheduled by the plain interval, before handling, so a timeout that stays
                // enabled does not fire again on every pass.
                timeout->due = now + std::chrono::milliseconds(timeout->intervalMs);
                expired.push_back(timeout);
            }
        }
    }
    for (DBus::Timeout* timeout : expired) {
        bool alive;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            alive = false;
            for (QarnTimeout* t : _timeouts)
                alive = alive || t == timeout;
        }
        if (alive)
            timeout->handle();
    }

    for (size_t i = 0; i + 1 < fds.size(); ++i) {
        if (!fds[i].revents)
            continue;
        int flags = 0;
        // Translates the poll result bits into libdbus watch flags.
        if (fds[i].revents & POLLIN)
            flags |= DBUS_WATCH_READABLE;
        if (fds[i].revents & POLLOUT)
            flags |= DBUS_WATCH_WRITABLE;
        if (fds[i].revents & POLLHUP)
            flags |= DBUS_WATCH_HANGUP;
        if (fds[i].revents & POLLERR)
            flags |= DBUS_WATCH_ERROR;
        bool alive = false;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (QarnWatch* w : _watches)
                alive = alive || w == polled[i];
        }
        if (alive)
            polled[i]->handle(flags);
    }
}

DBus::Timeout* QarnBusDispatcher::add_timeout(DBus::Timeout::Internal* ti) {
    // Kept in the list until rem_timeout deletes it; libdbus gets the pointer back as its handle.
    QarnTimeout* timeout = new QarnTimeout(ti, this);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _timeouts.push_back(timeout);
    }
    // Wakes a blocked poll so its wait is recomputed with the new record.
    wake();
    return timeout;
}

void QarnBusDispatcher::rem_timeout(DBus::Timeout* t) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _timeouts.remove(static_cast<QarnTimeout*>(t));
    }
    // Deleted outside the lock, after it can no longer be found in the list.
    delete t;
}

DBus::Watch* QarnBusDispatcher::add_watch(DBus::Watch::Internal* wi) {
    QarnWatch* watch = new QarnWatch(wi, this);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _watches.push_back(watch);
    }
    wake();
    return watch;
}

void QarnBusDispatcher::rem_watch(DBus::Watch* w) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _watches.remove(static_cast<QarnWatch*>(w));
    }
    delete w;
}
