/*
 * Turns the stored configuration into instance objects for VelkManager::createProcess. The root is
 * either one object, which makeSingleInstance wraps under the supervisor's configName, or an array
 * whose elements are checked one by one by instanceNameProblem against the earlier names in
 * `seen`. configuredInstance looks up one name in the same way without launching anything.
 * runStartupLaunch walks the whole configuration under the store's shared lock and collects an
 * object that maps each name to a pid or an error text.
 */
#include "process/LaunchTasks.h"

#include <qarn/QarnLogger.h>

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "SupervisorConfig.h"
#include "process/InstanceNames.h"
#include "process/VelkManager.h"

Json::Value makeSingleInstance(const Json::Value& root, const SupervisorOptions& options) {
    Json::Value instance(Json::objectValue);
    instance["velk_name_id"] = options.configName;
    // Logging is enabled exactly when a log file option was given.
    instance["velk_log_file_enable"] = !options.logFile.empty();
    instance["velk_config"] = root;
    return instance;
}

Json::Value configuredInstance(const SupervisorConfig& config, const SupervisorOptions& options,
                               const std::string& name) {
    // An empty hash is treated as no stored configuration, so no name is configured.
    if (config.getMd5Hash().empty()) {
        return Json::Value();
    }
    const Json::Value& root = config.rootJson();
    if (root.isObject()) {
        return name == options.configName ? makeSingleInstance(root, options) : Json::Value();
    }
    if (root.isArray()) {
        // Applies the same name check as launchElement, so an element that launch would skip is
        // never returned for its name.
        std::set<std::string> seen;
        for (unsigned i = 0; i < root.size(); ++i) {
            std::string elementName;
            if (instanceNameProblem(root[i], i, seen, elementName).empty() && elementName == name) {
                return root[i];
            }
        }
    }
    return Json::Value();
}

void launchElement(VelkManager& manager, const Json::Value& element, unsigned index,
                   std::set<std::string>& seen, bool reportReconfigure, Json::Value& result) {
    std::string name;
    const std::string problem = instanceNameProblem(element, index, seen, name);
    if (!problem.empty()) {
        // Written by hand or by an older version: the other instances still run.
        QARN_ERR("%s, not launched", problem.c_str());
        if (!name.empty() && !result.isMember(name)) {  // a duplicate keeps the first one's result
            result[name] = problem;
        }
        return;
    }
    try {
        // The manager's lock is taken per element, so other work on the manager can run between
        // instances during a long launch.
        QarnLock lock(manager.mutex());
        bool isExist = false;
        bool spawned = false;
        pid_t pid = manager.createProcess(isExist, element, &spawned);
        if (spawned) {
            QARN_INF("Process (name_id=%s) has been spawned (pid=%d)", name.c_str(), pid);
        } else if (pid >= 1 && isExist && reportReconfigure) {
            QARN_INF("Process (name_id=%s) has been requsted for reconfigure (pid=%d)", name.c_str(), pid);
        }
        // A negative pid from createProcess is reported as 0.
        result[name] = pid > 0 ? pid : 0;
        // A program that could not be executed or a process that could not be
        // created: why, instead of a pid that is gone or none.
        const std::string failure = pid != 0 ? manager.execFailure(name) : std::string();
        if (!failure.empty()) {
            result[name] = failure;
        }
    } catch (const std::exception& e) {
        QARN_ERR("Instance \"%s\" not launched: %s", name.c_str(), e.what());
        result[name] = e.what();
    }
}

Json::Value runStartupLaunch(SupervisorConfig& config, VelkManager& manager, const SupervisorOptions& options,
                             const std::atomic<bool>* stop) {
    // Held shared for the whole launch, so a writer that takes this lock exclusively waits until
    // every instance has been created.
    QarnReadLock configLock(config.mutex());
    Json::Value result(Json::objectValue);
    if (config.getMd5Hash().empty()) {
        return result;
    }
    const Json::Value& root = config.rootJson();
    if (root.isObject()) {
        // An error while creating the single instance becomes its result, as in the array form.
        try {
            QarnLock lock(manager.mutex());
            bool isExist = false;
            bool spawned = false;
            pid_t pid = manager.createProcess(isExist, makeSingleInstance(root, options), &spawned);
            if (spawned) {
                QARN_INF("Process has been spawned (pid=%d)", pid);
            }
            // As in launchElement, a negative pid is reported as 0.
            result[options.configName] = pid > 0 ? pid : 0;
        } catch (const std::exception& e) {
            result[options.configName] = e.what();
        }
    } else if (root.isArray()) {
        std::set<std::string> seen;
        for (unsigned i = 0; i < root.size(); ++i) {
            // Checked before each element, so the instance being created still finishes; the
            // result then lacks the names of the later elements.
            if (stop && *stop) {
                break;
            }
            launchElement(manager, root[i], i, seen, false, result);
        }
    } else {
        // Neither an object nor an array: nothing is launched and the result stays empty.
        QARN_ERR("Failed to recognize local configuration: Root element must be an array or an object type");
    }
    return result;
}
