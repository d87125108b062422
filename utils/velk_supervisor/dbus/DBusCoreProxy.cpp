#include "dbus/DBusCoreProxy.h"

#include "dbus/QarnDBus.h"

qarn_detail::CallsGateHold::CallsGateHold() {
    hold();
}

qarn_detail::CallsGateHold::~CallsGateHold() {
    release();
}

void qarn_detail::CallsGateHold::hold() {
    qarnDBusCallsGate().lock();
    _held = true;
}

void qarn_detail::CallsGateHold::release() {
    if (_held)
        qarnDBusCallsGate().unlock();
    _held = false;
}

DBusCoreProxy::DBusCoreProxy(DBus::Connection& connection, const char* path, const char* busName)
    : DBus::ObjectProxy(qarnDBusCallsConnection(connection), path, busName) {
    release();
}

DBusCoreProxy::~DBusCoreProxy() {
    // Held until the binding's base destructors are done (released by the first base).
    hold();
}

std::string DBusCoreProxy::getJsonStatistics() {
    // Blocking, on the calls connection: the binding's asynchronous calls free
    // their state when the reply arrives, so they cannot be waited for safely.
    struct Drain {
        ~Drain() { qarnDBusDrainCalls(); }
    } drain;
    return Core_proxy::getJsonStatistics();
}
