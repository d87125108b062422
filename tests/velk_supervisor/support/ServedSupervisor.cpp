/*
 * Builds the supervisor's configuration, router and D-Bus service on a private bus, then runs the
 * dispatcher's loop on its own thread until destruction.
 */
#include "ServedSupervisor.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "SupervisorConfig.h"
#include "dbus/DBusSupervisorService.h"
#include "dbus/QarnBusDispatcher.h"
#include "dbus/QarnDBus.h"
#include "video/VideoRouter.h"

ServedSupervisor::ServedSupervisor(const std::optional<std::string>& configText) {
    const std::string path = _dir.path() + "/velk_supervisor_config.json";
    // Without text no file is written, so the store is given a path that does not exist.
    if (configText)
        std::ofstream(path) << *configText;
    _config = std::make_shared<SupervisorConfig>(path);
    _router = std::make_shared<VideoRouter>();
    _dispatcher = std::make_unique<QarnBusDispatcher>();
    qarnDBusSetup(_dispatcher.get());
    _connection = std::make_unique<DBus::Connection>(qarnDBusConnect(_bus.address()));
    _connection->request_name("com.qarn.velk.Supervisor");
    _service =
        std::make_unique<DBusSupervisorService>(_config, _router, *_connection, "/com/qarn/velk/Supervisor");
    _thread = std::thread([this]() { _dispatcher->enter(); });
}

ServedSupervisor::~ServedSupervisor() {
    // The loop is stopped and joined before the service and connection are freed, and the default
    // dispatcher is cleared before the object it may point to is destroyed.
    _dispatcher->leave();
    _thread.join();
    // Connections go only while nobody dispatches.
    _service.reset();
    _connection.reset();
    DBus::default_dispatcher = nullptr;
    _dispatcher.reset();
}
