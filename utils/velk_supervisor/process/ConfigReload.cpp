#include "process/ConfigReload.h"

#include <qarn/QarnLogger.h>

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "SupervisorConfig.h"

void reloadConfiguration(const ApplyContext& context, const std::function<void()>& done) {
    QARN_INF("Reloading configuration from \"%s\"", context.config.filePath().c_str());
    Json::Value document;
    bool loaded;
    {
        // Exclusive, so that no save runs between reading the file and noting
        // whether it could be loaded.
        std::unique_lock<std::shared_mutex> lock(context.config.mutex());
        loaded = context.config.readFile(document);
    }
    if (!loaded) {
        done();
        return;
    }
    try {
        std::string currentHash;
        if (storeAndApply(context, document, currentHash, done) == StoreOutcome::Applying) {
            return;
        }
    } catch (const std::exception& e) {
        QARN_ERR("Reloading configuration failed: %s", e.what());
    }
    done();
}
