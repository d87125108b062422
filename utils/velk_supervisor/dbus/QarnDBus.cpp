#include "dbus/QarnDBus.h"

#include <dbus/dbus.h>

#include "dbus/QarnBusDispatcher.h"

void qarnDBusSetup(QarnBusDispatcher* dispatcher) {
    dbus_threads_init_default();
    DBus::default_dispatcher = dispatcher;
}

DBus::Connection qarnDBusConnect(const std::string& selector) {
    if (selector == "session")
        return DBus::Connection::SessionBus();
    if (selector == "system")
        return DBus::Connection::SystemBus();
    DBus::Connection connection(selector.c_str(), true);
    connection.register_bus();
    return connection;
}
