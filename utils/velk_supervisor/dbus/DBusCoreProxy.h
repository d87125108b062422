// Proxy to one transcoder instance's "com.qarn.velk.Core" object. Created,
// called and dropped on any thread while another thread dispatches the shared
// connection; its calls go over the calls connection to the same bus
// (qarnDBusCallsConnection), so they never hold up the dispatcher.
#pragma once

#include <dbus-c++/dbus.h>

#include <string>

#include "CoreProxy.h"

namespace qarn_detail {
// First base, so constructed first and destroyed last: holds the calls gate
// while the binding copies the connection handle (its reference count is not
// atomic) and registers or unregisters the proxy's message filter.
class CallsGateHold {
protected:
    CallsGateHold();
    ~CallsGateHold();
    void release();
    void hold();

private:
    bool _held = false;
};
}  // namespace qarn_detail

class DBusCoreProxy : private qarn_detail::CallsGateHold,
                      public com::qarn::velk::Core_proxy,
                      public DBus::IntrospectableProxy,
                      public DBus::ObjectProxy {
public:
    // `busName` is "com.qarn.velk.Core." followed by the instance name;
    // `connection` is the shared one (used itself only without qarnDBusConnect).
    DBusCoreProxy(DBus::Connection& connection, const char* path, const char* busName);
    ~DBusCoreProxy();

    // The instance's statistics document as text (empty: nothing to report).
    // Blocks until the reply or the library's time-out; throws DBus::Error.
    std::string getJsonStatistics();
};
