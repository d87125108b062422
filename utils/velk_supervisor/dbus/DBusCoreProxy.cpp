#include "dbus/DBusCoreProxy.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "dbus/QarnBusDispatcher.h"

namespace {
const char kCoreInterface[] = "com.qarn.velk.Core";

// Completion of one asynchronous call, shared with the notify callback, which
// runs on the dispatching thread and may outlive the waiting caller's frame.
struct ReplyWait {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;  // guarded by mutex
};

class ReplyNotify : public DBus::Callback_Base<void, DBus::PendingCall&> {
public:
    explicit ReplyNotify(std::shared_ptr<ReplyWait> wait) : _wait(std::move(wait)) {}
    void call(DBus::PendingCall&) const override {
        std::lock_guard<std::mutex> lock(_wait->mutex);
        _wait->completed = true;
        _wait->done.notify_all();
    }

private:
    std::shared_ptr<ReplyWait> _wait;
};

struct WakeDispatcherOnExit {
    ~WakeDispatcherOnExit() { QarnBusDispatcher::wakeCurrent(); }
};
}  // namespace

qarn_detail::DispatchGateRelease::~DispatchGateRelease() {
    if (_gateHeld) {
        if (QarnBusDispatcher* dispatcher = QarnBusDispatcher::current()) {
            dispatcher->dispatchGate().unlock();
            dispatcher->wake();
        }
    }
}

DBusCoreProxy::DBusCoreProxy(DBus::Connection& connection, const char* path, const char* busName)
    : DBus::ObjectProxy(connection, path, busName) {
    // Registering made a blocking call that may have read messages for the dispatcher.
    QarnBusDispatcher::wakeCurrent();
}

DBusCoreProxy::~DBusCoreProxy() {
    // The binding unregisters the message filter in a base destructor; keep
    // the dispatching thread out of the filters until that is done.
    if (QarnBusDispatcher* dispatcher = QarnBusDispatcher::current()) {
        dispatcher->dispatchGate().lock();
        _gateHeld = true;
    }
}

std::string DBusCoreProxy::getJsonStatistics() {
    QarnBusDispatcher* dispatcher = QarnBusDispatcher::current();
    if (!dispatcher || !dispatcher->running() || dispatcher->onDispatchThread()) {
        WakeDispatcherOnExit wake;
        return Core_proxy::getJsonStatistics();
    }

    // Another thread dispatches this connection: let it do the I/O and wait
    // for the reply it dispatches. Blocking here instead would hold libdbus'
    // I/O path, so the dispatcher could not send its own replies meanwhile
    // (an instance asking for its configuration would stall until our call
    // timed out).
    DBus::CallMessage call;
    call.interface(kCoreInterface);
    call.member("getJsonStatistics");
    call.path(path().c_str());
    call.destination(service().c_str());
    DBus::PendingCall pending = conn().send_async(call, get_timeout());
    auto wait = std::make_shared<ReplyWait>();
    pending.slot() = new ReplyNotify(wait);
    dispatcher->wake();
    {
        std::unique_lock<std::mutex> lock(wait->mutex);
        // The reply may have been dispatched before the callback was set.
        while (!wait->completed && !pending.completed()) {
            if (!dispatcher->running())
                break;
            // Rechecked now and then in case the dispatcher stops meanwhile.
            wait->done.wait_for(lock, std::chrono::milliseconds(500));
        }
    }
    if (!pending.completed())
        pending.block();  // nobody dispatches any more
    DBus::Message reply = pending.steal_reply();
    if (reply.is_error())
        throw DBus::Error(reply);
    DBus::MessageIter ri = reply.reader();
    std::string result;
    ri >> result;
    return result;
}
