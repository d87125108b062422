#include "dbus/QarnDBus.h"

#include <dbus/dbus.h>

#include <memory>

#include "dbus/InstanceStatisticsCalls.h"
#include "dbus/QarnBusDispatcher.h"

namespace {
// The calls connection's dispatcher: polls nothing; blocking calls do their
// own I/O and time out by themselves, and qarnDBusDrainCalls dispatches.
class CallsDispatcher : public DBus::Dispatcher {
    class IdleWatch : public DBus::Watch {
    public:
        using DBus::Watch::Watch;
        void toggle() override {}
    };
    class IdleTimeout : public DBus::Timeout {
    public:
        using DBus::Timeout::Timeout;
        void toggle() override {}
    };

public:
    void enter() override {}
    void leave() override {}
    DBus::Timeout* add_timeout(DBus::Timeout::Internal* ti) override { return new IdleTimeout(ti); }
    void rem_timeout(DBus::Timeout* t) override { delete t; }
    DBus::Watch* add_watch(DBus::Watch::Internal* wi) override { return new IdleWatch(wi); }
    void rem_watch(DBus::Watch* w) override { delete w; }
};

// Never destroyed: the binding releases a connection's watches through its
// dispatcher, and instance proxies may still hold the calls connection while
// the process exits. Each calls connection gets a dispatcher of its own: the
// binding queues a connection in its dispatcher by a plain pointer that its
// destruction does not remove, so a replaced connection's dispatcher must
// never dispatch again.
std::recursive_mutex& callsGate = *new std::recursive_mutex;
CallsDispatcher* callsDispatcher = new CallsDispatcher;  // guarded by callsGate
std::unique_ptr<DBus::Connection>& callsConnection =
    *new std::unique_ptr<DBus::Connection>;  // guarded by callsGate for replacement

DBus::Connection open(const std::string& selector) {
    if (selector == "session")
        return DBus::Connection::SessionBus();
    if (selector == "system")
        return DBus::Connection::SystemBus();
    DBus::Connection connection(selector.c_str(), true);
    connection.register_bus();
    return connection;
}
}  // namespace

void qarnDBusSetup(QarnBusDispatcher* dispatcher) {
    dbus_threads_init_default();
    DBus::default_dispatcher = dispatcher;
}

DBus::Connection qarnDBusConnect(const std::string& selector) {
    DBus::Connection connection = open(selector);
    std::lock_guard<std::recursive_mutex> gate(callsGate);
    if (callsConnection) {
        callsDispatcher->dispatch_pending();
        callsConnection.reset();
        callsDispatcher = new CallsDispatcher;  // the old one keeps its stale queue, unused
    }
    // Opened with its own dispatcher from the start: setting another up later
    // makes libdbus remove the watches through the first dispatcher after the
    // second added them, leaving the binding with freed watch records.
    DBus::Dispatcher* shared = DBus::default_dispatcher;
    DBus::default_dispatcher = callsDispatcher;
    try {
        callsConnection = std::make_unique<DBus::Connection>(open(selector));
    } catch (...) {
        DBus::default_dispatcher = shared;
        throw;
    }
    DBus::default_dispatcher = shared;
    qarnDBusOpenStatistics(selector);
    return connection;
}

DBus::Connection& qarnDBusCallsConnection(DBus::Connection& fallback) {
    std::lock_guard<std::recursive_mutex> gate(callsGate);
    return callsConnection ? *callsConnection : fallback;
}

std::recursive_mutex& qarnDBusCallsGate() {
    return callsGate;
}

void qarnDBusDrainCalls() {
    std::lock_guard<std::recursive_mutex> gate(callsGate);
    callsDispatcher->dispatch_pending();
}
