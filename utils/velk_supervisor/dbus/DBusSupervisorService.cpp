#include "dbus/DBusSupervisorService.h"

#include <qarn/QarnJson.h>

#include <mutex>
#include <shared_mutex>

#include "SupervisorConfig.h"
#include "video/VideoRouter.h"

namespace {
// Serving one call must not end the dispatch loop: anything but a D-Bus error
// escaping a handler would unwind through libdbus. The binding keeps only a
// pointer to an error's text, so the text must outlive the handler.
template <typename Operation>
auto failCallOnly(Operation operation) -> decltype(operation()) {
    static thread_local std::string errorText;
    try {
        return operation();
    } catch (const DBus::Error&) {
        throw;
    } catch (const std::exception& e) {
        errorText = e.what();
    } catch (...) {
        errorText = "unknown error";
    }
    throw DBus::ErrorFailed(errorText.c_str());
}
}  // namespace

DBusSupervisorService::DBusSupervisorService(std::shared_ptr<SupervisorConfig> supervisorConfig,
                                             std::shared_ptr<VideoRouter> videoRouter,
                                             DBus::Connection& connection, const char* path)
    : DBus::ObjectAdaptor(connection, path),
      _videoRouter(std::move(videoRouter)),
      _supervisorConfig(std::move(supervisorConfig)) {}

std::string DBusSupervisorService::getJsonVelkConfig(const std::string& name_id) {
    if (_configFetched) {
        _configFetched(name_id);
    }
    return failCallOnly([&]() -> std::string {
        QarnReadLock lock(_supervisorConfig->mutex());
        if (_supervisorConfig->getMd5Hash().empty())
            return std::string();
        const Json::Value& root = _supervisorConfig->rootJson();
        if (root.isObject())
            return qarnToString(root);
        if (!root.isArray())
            return std::string();
        if (name_id.empty() && !root.empty())
            return qarnToString(root[0u]["velk_config"]);
        for (const Json::Value& element : root) {
            // An element whose name cannot be read is nobody's configuration;
            // it must not hide the elements after it.
            if (!element.isObject())
                continue;
            const Json::Value& id = element["velk_name_id"];
            if (id.isConvertibleTo(Json::stringValue) && id.asString() == name_id)
                return qarnToString(element["velk_config"]);
        }
        return std::string();
    });
}

void DBusSupervisorService::setDeviceLoad(const std::string& name_id, const uint64_t& value,
                                          const int32_t& type) {
    failCallOnly([&]() {
        std::lock_guard<std::mutex> lock(_videoRouter->mutex());
        if (type != 1)
            return;
        _videoRouter->nvidiaAttach(name_id, value);
    });
}
