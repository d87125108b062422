// The D-Bus dispatcher of the supervisor's shared connection. One thread runs
// it (enter() or do_iteration() in a loop); other threads may create and drop
// proxies and make blocking calls on the same connection at the same time.
//
// It replaces the binding's BusDispatcher, which is unsafe there: it handles
// timeouts while holding a non-recursive lock that their removal needs again,
// it never notices messages that another thread's blocking call read off the
// socket, leave() before enter() is lost, and a second leave() throws.
//
// leave() and wake() are async-signal-safe. Timeouts fire only once they are
// overdue by a grace period: a blocking call handles its own time-out, and
// firing it here as well would race with that caller freeing it.
#pragma once

#include <dbus-c++/dispatcher.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

class QarnBusDispatcher : public DBus::Dispatcher {
public:
    QarnBusDispatcher();
    ~QarnBusDispatcher() override;

    // Runs do_iteration() until leave().
    void enter() override;
    // Ends enter() and wakes a blocked do_iteration(); any number of times,
    // also before enter() and from a signal handler.
    void leave() override;
    bool leaving() const { return _leaving.load(); }

    // Dispatches queued messages, then waits for socket I/O, an overdue
    // timeout or wake(), and handles what became ready.
    void do_iteration();
    // Makes a blocked or the next do_iteration() return after one pass.
    void wake();

    DBus::Timeout* add_timeout(DBus::Timeout::Internal* ti) override;
    void rem_timeout(DBus::Timeout* t) override;
    DBus::Watch* add_watch(DBus::Watch::Internal* wi) override;
    void rem_watch(DBus::Watch* w) override;

private:
    class QarnWatch;
    class QarnTimeout;

    std::atomic<bool> _leaving{false};
    int _wakeFd = -1;  // eventfd; constant after construction

    std::mutex _mutex;                  // guards the two lists and the records' fields
    std::list<QarnWatch*> _watches;     // guarded by _mutex
    std::list<QarnTimeout*> _timeouts;  // guarded by _mutex
};
