// The stand-in's "/com/qarn/velk/Core" object: answers getJsonStatistics with
// what its source gives at the time of the call (set and called on the
// dispatching thread only).
#pragma once

#include <dbus-c++/dbus.h>

#include <functional>
#include <string>

#include "CoreAdaptor.h"

class StandinCoreService : public com::qarn::velk::Core_adaptor,
                           public DBus::IntrospectableAdaptor,
                           public DBus::ObjectAdaptor {
public:
    StandinCoreService(DBus::Connection& connection, const char* path);

    std::string getJsonStatistics() override { return _statistics ? _statistics() : std::string(); }
    void setStatistics(std::function<std::string()> source) { _statistics = std::move(source); }

private:
    std::function<std::string()> _statistics;
};
