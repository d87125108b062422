// The stand-in's "/com/qarn/velk/Core" object: answers getJsonStatistics with
// the text it was given (set on the dispatching thread only).
#pragma once

#include <dbus-c++/dbus.h>

#include <string>

#include "CoreAdaptor.h"

class StandinCoreService : public com::qarn::velk::Core_adaptor,
                           public DBus::IntrospectableAdaptor,
                           public DBus::ObjectAdaptor {
public:
    StandinCoreService(DBus::Connection& connection, const char* path);

    std::string getJsonStatistics() override { return _statistics; }
    void setStatistics(const std::string& text) { _statistics = text; }

private:
    std::string _statistics;
};
