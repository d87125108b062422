// Opening the supervisor's bus connection with the binding's pitfalls hidden.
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
DBus::Connection qarnDBusConnect(const std::string& selector);
