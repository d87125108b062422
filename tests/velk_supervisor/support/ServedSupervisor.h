// The supervisor's D-Bus side on a private bus, as the daemon runs it: one
// shared connection, the service object, and a thread that dispatches (the
// daemon's main thread). The configuration store is loaded from a temporary
// file holding `configText` (none: an empty store).
#pragma once

#include <dbus-c++/dbus.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "PrivateBus.h"
#include "TempDir.h"

class DBusSupervisorService;
class QarnBusDispatcher;
class SupervisorConfig;
class VideoRouter;

class ServedSupervisor {
public:
    explicit ServedSupervisor(const std::optional<std::string>& configText);
    ~ServedSupervisor();

    const std::string& address() const { return _bus.address(); }
    const std::string& tempDir() const { return _dir.path(); }
    DBus::Connection& connection() { return *_connection; }
    VideoRouter& router() { return *_router; }
    QarnBusDispatcher& dispatcher() { return *_dispatcher; }

private:
    PrivateBus _bus;
    testkit::TempDir _dir{"qarnsv."};
    std::shared_ptr<SupervisorConfig> _config;
    std::shared_ptr<VideoRouter> _router;
    std::unique_ptr<QarnBusDispatcher> _dispatcher;
    std::unique_ptr<DBus::Connection> _connection;
    std::unique_ptr<DBusSupervisorService> _service;
    std::thread _thread;
};
