/*
 * Re-reads the configuration file and hands the document to storeAndApply. Every path except an
 * Applying outcome, including a read failure or an exception, ends by calling done here.
 */
#include "ConfigReload.h"

#include <qarn/QarnLogger.h>

#include <exception>
#include <string>

#include "SupervisorConfig.h"

void reloadConfiguration(const ApplyContext& context, const std::function<void()>& done) {
    QARN_INF("Reloading configuration from \"%s\"", context.config.filePath().c_str());
    Json::Value document;
    if (!context.config.readFile(document)) {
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
