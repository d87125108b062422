// The transcoder's side of the bus, shared with the stand-in that keeps the same contract: the
// connection to the bus named by --dbus-address= and the proxy of the supervisor's service.
#pragma once

#include <dbus-c++/dbus.h>

#include <memory>
#include <string>

#include "SupervisorProxy.h"

class VelkSupervisorClient : public com::qarn::velk::Supervisor_proxy,
                             public DBus::IntrospectableProxy,
                             public DBus::ObjectProxy {
public:
    explicit VelkSupervisorClient(DBus::Connection& connection)
        : DBus::ObjectProxy(connection, "/com/qarn/velk/Supervisor", "com.qarn.velk.Supervisor") {}
};

// "session", "system" or an address; an address gets a private connection (a shared one aborts the
// process when it goes). Throws DBus::Error when the bus cannot be reached.
inline std::unique_ptr<DBus::Connection> velkConnectBus(const std::string& address) {
    std::unique_ptr<DBus::Connection> connection;
    if (address == "session") {
        connection.reset(new DBus::Connection(DBus::Connection::SessionBus()));
    } else if (address == "system") {
        connection.reset(new DBus::Connection(DBus::Connection::SystemBus()));
    } else {
        connection.reset(new DBus::Connection(address.c_str(), true));
        connection->register_bus();
    }
    return connection;
}
