// The supervisor's object "/com/qarn/velk/Supervisor" on the bus: every
// transcoder instance fetches its configuration document here and reports its
// GPU load. Calls run on the dispatching thread; an error while serving one
// fails that call with a D-Bus error reply and nothing else.
#pragma once

#include <dbus-c++/dbus.h>

#include <functional>
#include <memory>
#include <string>

#include "SupervisorAdaptor.h"

class SupervisorConfig;
class VideoRouter;

class DBusSupervisorService : public com::qarn::velk::Supervisor_adaptor,
                              public DBus::IntrospectableAdaptor,
                              public DBus::ObjectAdaptor {
public:
    // Registers the object on `connection` at `path`.
    DBusSupervisorService(std::shared_ptr<SupervisorConfig> supervisorConfig,
                          std::shared_ptr<VideoRouter> videoRouter, DBus::Connection& connection,
                          const char* path);

    // Under the store's shared lock: the instance's "velk_config" in the
    // configuration file's text form, the whole document when its root is an
    // object, an empty text when there is nothing to give.
    // Tells the fetch hook first (the process manager holds a reload until an
    // instance's first fetch).
    std::string getJsonVelkConfig(const std::string& name_id) override;
    // Under the router's lock: type 1 re-scores (or assigns) the instance on
    // its GPU; other types are ignored.
    void setDeviceLoad(const std::string& name_id, const uint64_t& value, const int32_t& type) override;

    // Set before the dispatch loop runs; must not wait for the process manager.
    void setConfigFetchedHook(std::function<void(const std::string&)> hook) {
        _configFetched = std::move(hook);
    }

private:
    std::function<void(const std::string&)> _configFetched;  // constant while dispatching
    std::shared_ptr<VideoRouter> _videoRouter;               // constant after construction
    std::shared_ptr<SupervisorConfig> _supervisorConfig;     // constant after construction
};
