// Proxy to one transcoder instance's "com.qarn.velk.Core" object on the
// supervisor's shared connection. Created and dropped on any thread while
// another thread dispatches that connection (see QarnBusDispatcher).
#pragma once

#include <dbus-c++/dbus.h>

#include <string>

#include "CoreProxy.h"

namespace qarn_detail {
// First base, so destroyed last: releases the dispatch gate that the proxy's
// destructor takes before the binding unregisters its message filter.
class DispatchGateRelease {
protected:
    ~DispatchGateRelease();
    bool _gateHeld = false;
};
}  // namespace qarn_detail

class DBusCoreProxy : private qarn_detail::DispatchGateRelease,
                      public com::qarn::velk::Core_proxy,
                      public DBus::IntrospectableProxy,
                      public DBus::ObjectProxy {
public:
    // `busName` is "com.qarn.velk.Core." followed by the instance name.
    DBusCoreProxy(DBus::Connection& connection, const char* path, const char* busName);
    ~DBusCoreProxy();

    // The instance's statistics document as text (empty: nothing to report).
    // Blocks until the reply or the library's time-out; throws DBus::Error.
    std::string getJsonStatistics();
};
