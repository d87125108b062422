// Opening the supervisor's bus connections with the binding's pitfalls hidden.
#pragma once

#include <dbus-c++/connection.h>

#include <mutex>
#include <string>

class QarnBusDispatcher;

// Makes libdbus thread-safe and installs `dispatcher` as the binding's default
// dispatcher; call once, before any connection is opened.
void qarnDBusSetup(QarnBusDispatcher* dispatcher);

// "session", "system", or any other text as a D-Bus address, which is opened as
// a private connection and registered with the bus (a shared one aborts the
// process when it is released). Throws DBus::Error when the bus is unreachable.
// Also opens the calls connection to the same bus (below) and the statistics
// connection (InstanceStatisticsCalls.h), replacing earlier ones; call while
// nobody dispatches.
DBus::Connection qarnDBusConnect(const std::string& selector);

// The connection on which threads other than the dispatching one make their
// blocking calls (instance proxies). A blocking call holds libdbus' I/O path
// of its connection until its reply comes; on the dispatched connection that
// would keep the dispatcher from sending its own replies meanwhile, and an
// instance that waits for one of them before it answers would stall both
// sides until the time-out. Nobody dispatches this connection; callers drain
// it after their calls. `fallback` when qarnDBusConnect was not used.
DBus::Connection& qarnDBusCallsConnection(DBus::Connection& fallback);
// Held while the calls connection's received messages are dispatched (the
// proxies' filters run) and while a proxy unregisters.
std::recursive_mutex& qarnDBusCallsGate();
// Dispatches (and so discards) what the calls connection received besides
// replies.
void qarnDBusDrainCalls();
