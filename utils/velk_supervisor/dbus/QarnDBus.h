// Opening the supervisor's bus connections with the binding's pitfalls hidden.
#pragma once

#include <dbus-c++/connection.h>

#include <string>

class QarnBusDispatcher;

// Makes libdbus thread-safe and installs `dispatcher` as the binding's default
// dispatcher; call once, before any connection is opened.
void qarnDBusSetup(QarnBusDispatcher* dispatcher);

// "session", "system", or any other text as a D-Bus address, which is opened as
// a private connection and registered with the bus (a shared one aborts the
// process when it is released). Throws DBus::Error when the bus is unreachable.
// Also opens the statistics connection (InstanceStatisticsCalls.h), replacing
// an earlier one: the only calls the supervisor makes to instances go there,
// each with a deadline, so nothing but the dispatching thread uses the
// returned connection.
DBus::Connection qarnDBusConnect(const std::string& selector);
