/*
 * Sets up libdbus threading and the default dispatcher, then opens the shared connection and a
 * separate statistics connection to the same bus.
 */
#include "dbus/QarnDBus.h"

#include <dbus/dbus.h>

#include "dbus/InstanceStatisticsCalls.h"
#include "dbus/QarnBusDispatcher.h"

namespace {
DBus::Connection open(const std::string& selector) {
    if (selector == "session")
        return DBus::Connection::SessionBus();
    if (selector == "system")
        return DBus::Connection::SystemBus();
    // The second argument makes the connection private; it is then registered with the bus.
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
    qarnDBusOpenStatistics(selector);
    return connection;
}
