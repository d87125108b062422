// The transcoder's "/com/qarn/velk/Core" object: getJsonStatistics answers what `statistics` builds,
// on the thread that dispatches the connection.
#pragma once

#include <dbus-c++/dbus.h>

#include <functional>
#include <string>

#include "CoreAdaptor.h"

class VelkCoreService : public com::qarn::velk::Core_adaptor,
                        public DBus::IntrospectableAdaptor,
                        public DBus::ObjectAdaptor {
public:
    VelkCoreService(DBus::Connection& connection, std::function<std::string()> statistics)
        : DBus::ObjectAdaptor(connection, "/com/qarn/velk/Core"), _statistics(std::move(statistics)) {}

    std::string getJsonStatistics() override { return _statistics(); }

private:
    const std::function<std::string()> _statistics;
};
