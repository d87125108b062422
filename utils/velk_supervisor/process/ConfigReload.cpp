#include "process/ConfigReload.h"

#include <qarn/QarnLogger.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "SupervisorConfig.h"

void reloadConfiguration(const ApplyContext& context, const std::function<void()>& done) {
    QARN_INF("Reloading configuration from \"%s\"", context.config.filePath().c_str());
    SupervisorConfig::StoreResult stored;
    {
        // Read, checked, compared and stored in one hold: no save can come
        // between reading the file and storing what was read.
        QarnWriteLock lock(context.config.mutex());
        stored = context.config.reloadFile();
    }
    if (stored.outcome == SupervisorConfig::StoreResult::Stored) {
        postApplyTask(context, done);
        return;
    }
    done();
}
