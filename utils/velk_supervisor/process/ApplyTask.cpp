/*
 * Turns the stored configuration into running instances on a task-pool thread. storeAndApply
 * stores a document under the store's exclusive lock and, only when it was stored, calls
 * postApplyTask, which opens a launch-result run and posts runApplyTask. runApplyTask holds the
 * store's lock shared for its whole run and chooses by the root's type. An object root keeps one
 * instance under the configured name and asks every other running name to exit. An array root asks
 * each name that no element carries to exit, then launches the elements in order.
 */
#include "process/ApplyTask.h"

#include <qarn/QarnJson.h>
#include <qarn/QarnLogger.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "SupervisorConfig.h"
#include "process/LaunchResult.h"
#include "process/LaunchTasks.h"
#include "process/VelkManager.h"

namespace {

// The text of an element's "velk_name_id"; false when it has none.
bool nameOf(const Json::Value& element, std::string& name) {
    if (!element.isObject()) {
        return false;
    }
    const Json::Value& id = element["velk_name_id"];
    // Null counts as convertible to a string in the JSON library, so it is ruled out separately; a
    // missing member reads as null, so an element without the member also returns false.
    if (!id.isConvertibleTo(Json::stringValue) || id.isNull()) {
        return false;
    }
    name = id.asString();
    return true;
}

void applySingle(const Json::Value& root, VelkManager& manager, const SupervisorOptions& options,
                 Json::Value& result) {
    // An error while creating the single instance becomes its result, as in the array form.
    try {
        // The manager's lock spans both the exit requests and the creation, so no other manager
        // step can come between them.
        QarnLock lock(manager.mutex());
        for (const std::string& name : manager.configNames()) {
            if (name == options.configName) {
                continue;  // restarted below with the new document, never run twice
            }
            // Each other running name is asked to exit with SIGUSR1; a pid of 0 or below means
            // nothing was signalled and is not logged.
            pid_t pid = manager.sendVelkExit(name, true, SIGUSR1);
            if (pid > 0) {
                QARN_INF("Velk \"%s\" was requested for exit (pid=%d)", name.c_str(), pid);
            }
        }
        bool isExist = false;
        bool spawned = false;
        pid_t pid = manager.createProcess(isExist, makeSingleInstance(root, options), &spawned, true);
        if (spawned) {
            QARN_INF("Process has been spawned (pid=%d)", pid);
        } else if (pid >= 1 && isExist) {
            QARN_INF("Process has been requested for reconfigure (pid=%d)", pid);
        }
        // A pid of 0 or below is reported as 0, meaning no process started.
        result[options.configName] = pid > 0 ? pid : 0;
    } catch (const std::exception& e) {
        // The exception's text takes the place of the pid, so the caller sees the error under the
        // instance's name.
        result[options.configName] = e.what();
    }
}

void applyArray(const Json::Value& root, VelkManager& manager, Json::Value& result) {
    {
        QarnLock lock(manager.mutex());
        // A running name survives only if some element carries the same readable name, and an
        // element without one keeps nothing. With two running names and one element named after
        // the first, only the second is asked to exit.
        for (const std::string& name : manager.configNames()) {
            bool kept = false;
            for (const Json::Value& element : root) {
                std::string elementName;
                if (nameOf(element, elementName) && elementName == name) {
                    kept = true;
                    break;
                }
            }
            if (!kept) {
                pid_t pid = manager.sendVelkExit(name, true, SIGUSR1);
                if (pid > 0) {
                    QARN_INF("Process (name_id=%s) has been requested for exit (pid=%d)", name.c_str(), pid);
                }
            }
        }
    }
    // The lock scope above has closed. One set, starting empty, is shared by every element's
    // launch in this call, and element indices count from 0.
    std::set<std::string> seen;
    for (unsigned i = 0; i < root.size(); ++i) {
        launchElement(manager, root[i], i, seen, true, result);
    }
}

}  // namespace

Json::Value runApplyTask(SupervisorConfig& config, VelkManager& manager, const SupervisorOptions& options,
                         const Json::Value& previous) {
    // The shared lock is held to the end because root is a reference into the store, valid only
    // while no write can replace it.
    QarnReadLock configLock(config.mutex());
    Json::Value result(Json::objectValue);
    const Json::Value& root = config.rootJson();
    if (root.isObject()) {
        applySingle(root, manager, options, result);
    } else if (root.isArray()) {
        applyArray(root, manager, result);
    } else {
        QARN_ERR("Failed to recognize remote configuration: Root element must be an array or an object type");
        // A root of any other type changes nothing and reports the previous launch result
        // unchanged.
        result = previous;
    }
    return result;
}

void postApplyTask(const ApplyContext& context, std::function<void()> afterApply) {
    Json::Value previous = context.launchResult.current();
    // Plain pointers to the context's objects are captured, not the context itself, which is only
    // a struct of references passed by reference; the objects themselves outlive the task.
    SupervisorConfig* store = &context.config;
    VelkManager* manager = &context.manager;
    const SupervisorOptions* options = &context.options;
    LaunchResult* launchResult = &context.launchResult;
    // The number from begin() is passed back with the result to finish(), pairing the two calls of
    // this run.
    const uint64_t ticket = launchResult->begin();
    boost::asio::post(context.taskPool, [store, manager, options, launchResult, ticket, previous,
                                         afterApply = std::move(afterApply)] {
        // Starting from previous means a thrown error leaves the last launch result in place;
        // afterApply still runs either way.
        Json::Value result = previous;
        try {
            result = runApplyTask(*store, *manager, *options, previous);
        } catch (const std::exception& e) {
            QARN_ERR("Applying configuration failed: %s", e.what());
        }
        launchResult->finish(ticket, result);
        if (afterApply) {
            afterApply();
        }
    });
}

StoreOutcome storeAndApply(const ApplyContext& context, const Json::Value& document, std::string& currentHash,
                           std::function<void()> afterApply, std::string* notStored,
                           const std::string* baseHash) {
    SupervisorConfig::StoreResult stored;
    {
        // The write lock is released at the end of this scope, before the task is posted, so the
        // task's shared lock does not wait on this caller.
        QarnWriteLock lock(context.config.mutex());
        stored = context.config.store(document, baseHash);
    }
    // currentHash is set for every outcome, including those that store nothing.
    currentHash = stored.previousHash;
    if (stored.outcome == SupervisorConfig::StoreResult::Unchanged) {
        return StoreOutcome::Unchanged;
    }
    if (stored.outcome == SupervisorConfig::StoreResult::Conflict) {
        return StoreOutcome::Conflict;
    }
    // Any outcome other than the three checked is reported as NotStored, with the store's error
    // text.
    if (stored.outcome != SupervisorConfig::StoreResult::Stored) {
        if (notStored) {
            *notStored = stored.error;
        }
        return StoreOutcome::NotStored;
    }
    postApplyTask(context, std::move(afterApply));
    return StoreOutcome::Applying;
}
