// Storing and applying a configuration, restarting an instance, rebooting.
#include <qarn/QarnJson.h>
#include <qarn/QarnLogger.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <memory>
#include <shared_mutex>
#include <stdexcept>

#include "ConfigDocumentRules.h"
#include "SupervisorConfig.h"
#include "helpers/Utf8.h"
#include "helpers/Utils.h"
#include "process/ApplyTask.h"
#include "process/LaunchTasks.h"
#include "process/ProcessEntry.h"
#include "process/VelkManager.h"
#include "web/AuditLine.h"
#include "web/HttpAnswers.h"
#include "web/RequestFields.h"
#include "web/Response.h"
#include "web/WebApi.h"

using RequestFields::getHttpVar;

namespace {

HttpAnswer envelope(Response& response) {
    return HttpAnswers::printJsonResponse(response.toJsonValue(), 200);
}

void sync() {
    QARN_DBG("Syncing...");
    Utils::executeShellCommand("sync");
}

void reboot() {
    QARN_INF("REBOOT!");
    sync();
    Utils::executeShellCommand("reboot");
}

// Why "save" refuses a "data" text.
struct SaveCheck {
    std::string problem;      // "" when it stores it
    bool unreadable = false;  // not JSON, or not an object: answered as a server error
};

// Checks the "data" text of "save"; `data` gets the parsed value. "validate"
// answers the same, so the console checks exactly what "save" does.
SaveCheck checkSaveData(const std::string& text, Json::Value& data) {
    std::string parseError;
    if (!ConfigDocumentRules::parse(text, data, parseError)) {
        return SaveCheck{"parse error", true};
    }
    if (!Utf8::isValid(text)) {
        // Stored as it came, such a text would be rewritten by the JSON writer.
        std::string field = Utf8::firstInvalid(data, "data");
        return SaveCheck{"Invalid UTF-8 in \"" + (field.empty() ? std::string("data") : field) + "\"", false};
    }
    const Json::Value& constData = data;
    try {
        // A document that no start-up could launch would replace a good one.
        std::string problem = ConfigDocumentRules::refusal(constData["config"], "\"config\"");
        const Json::Value& base = constData["base_hash"];
        if (problem.empty() && !base.isNull() && !base.isString()) {
            problem = "\"base_hash\": must be a string";
        }
        return SaveCheck{problem, false};
    } catch (const std::exception& e) {
        return SaveCheck{e.what(), true};  // "data" is not an object
    }
}

// A "data" refused for its content: the envelope with code 400 and the reason.
HttpAnswer refused(const std::string& problem) {
    Response response;
    response.setCode(400);
    response.setSuccess(false);
    response.setResponseString(problem);
    return envelope(response);
}

// A "save" made from another version than the stored one: nothing stored.
HttpAnswer conflict(const std::string& currentHash) {
    Json::Value answer(Json::objectValue);
    answer["error"] = "The stored configuration has changed since it was loaded; nothing was stored";
    answer["md5_hash"] = currentHash;
    Response response;
    response.setCode(409);
    response.setSuccess(false);
    response.setResponse(answer);
    return HttpAnswers::printJsonResponse(response.toJsonValue(), 409);
}

}  // namespace

HttpAnswer WebApi::handleSave(const HttpRequest& request, const Auth& auth) {
    std::string text = getHttpVar(request.body, "data", RequestFields::kConfigBufferSize);
    Json::Value answer(Json::objectValue);
    answer["network"] = false;
    answer["ntp"] = false;

    Json::Value data;
    const SaveCheck check = checkSaveData(text, data);
    if (check.unreadable) {
        return HttpAnswers::printInternalServerErrorResponse(check.problem);
    }
    const std::string who = AuditLine::by(auth.account, request.peer);
    if (!check.problem.empty()) {
        QARN_INF("Save %s refused: %s", who.c_str(), check.problem.c_str());
        return refused(check.problem);
    }
    const Json::Value& constData = data;

    try {
        const Json::Value& config = constData["config"];
        const Json::Value& base = constData["base_hash"];
        const std::string baseHash = base.asString();
        std::string currentHash;
        std::string notStored;
        ApplyContext context{_supervisorConfig, _velkManager, _supervisorOptions, _taskPool, _launchResult};
        StoreOutcome outcome = storeAndApply(context, config, currentHash, nullptr, &notStored,
                                             base.isNull() ? nullptr : &baseHash);
        if (outcome == StoreOutcome::NotStored) {
            // Nothing was stored: an answer of success would be a lie.
            return HttpAnswers::printInternalServerErrorResponse(notStored);
        }
        if (outcome == StoreOutcome::Conflict) {
            QARN_INF("Save %s made from another version (base md5=%s, md5=%s), not stored", who.c_str(),
                     baseHash.c_str(), currentHash.c_str());
            return conflict(currentHash);
        }
        if (outcome != StoreOutcome::Applying) {
            answer["md5_hash"] = currentHash;
            answer["version"] = currentHash;
        }
        if (outcome == StoreOutcome::Applying) {
            QARN_INF("Configuration saved %s, applying it (md5=%s)", who.c_str(),
                     qarnGetMd5String(config).c_str());
        } else if (outcome == StoreOutcome::Unchanged) {
            QARN_INF("Configuration saved %s, the same as the stored one (md5=%s)", who.c_str(),
                     currentHash.c_str());
        } else {
            QARN_INF("Configuration saved %s could not be stored", who.c_str());
        }
    } catch (const std::exception& e) {
        return HttpAnswers::printInternalServerErrorResponse(e.what());
    }

    // An identity without a text form (array, object) leaves the stored one alone.
    const Json::Value& identity = constData.isObject() ? constData["identity"] : Json::Value::nullSingleton();
    if (identity.isNull() || identity.isConvertibleTo(Json::stringValue)) {
        QarnLock lock(_mutex);
        _identity.setIdentity(identity.asString());
    }
    {
        QarnReadLock lock(_supervisorConfig.mutex());
        answer["velk"] = _supervisorConfig.isApplied();
    }
    Response response;
    response.setCode(200);
    response.setSuccess(true);
    response.setResponse(answer);
    return envelope(response);
}

HttpAnswer WebApi::handleValidate(const HttpRequest& request) {
    Json::Value data;
    const SaveCheck check =
        checkSaveData(getHttpVar(request.body, "data", RequestFields::kConfigBufferSize), data);
    if (!check.problem.empty()) {
        return refused(check.problem);
    }
    // What saving it would run: the names, and whether one instance replaces the list.
    const Json::Value& config = static_cast<const Json::Value&>(data)["config"];
    Json::Value answer(Json::objectValue);
    answer["single"] = config.isObject();
    Json::Value& names = answer["instances"] = Json::Value(Json::arrayValue);
    if (config.isObject()) {
        names.append(_supervisorOptions.configName);
    } else {
        for (const Json::Value& element : config) {
            names.append(element["velk_name_id"].asString());
        }
    }
    Response response;
    response.setCode(200);
    response.setSuccess(true);
    response.setResponse(answer);
    return envelope(response);
}

HttpAnswer WebApi::handleRestart(const HttpRequest& request, const Auth& auth) {
    std::string name = getHttpVar(request.body, "velkName", RequestFields::kFieldBufferSize);
    Response response;
    response.setCode(200);
    response.setSuccess(true);
    // The stored instance object, for an instance that has no process to restart
    // (ended for good, killed, never started). Read before the manager's lock.
    Json::Value configured;
    {
        QarnReadLock configLock(_supervisorConfig.mutex());
        configured = configuredInstance(_supervisorConfig, _supervisorOptions, name);
    }
    QarnLock lock(_velkManager.mutex());
    ProcessEntry* entry = nullptr;
    try {
        entry = &_velkManager.processEntry(name);
    } catch (const std::out_of_range&) {
        if (configured.isNull()) {
            response.setSuccess(false);
            response.setResponseString("Process is not found");
            return envelope(response);
        }
        QARN_INF("Start of \"%s\" requested %s", name.c_str(),
                 AuditLine::by(auth.account, request.peer).c_str());
        // Spawned on a task-pool thread: a child's parent-death signal follows
        // the thread that forked it, and this listener ends before the instances.
        VelkManager& manager = _velkManager;
        boost::asio::post(_taskPool, [&manager, configured] {
            Json::Value result(Json::objectValue);
            std::set<std::string> seen;
            launchElement(manager, configured, 0, seen, false, result);
        });
        return envelope(response);
    }
    QARN_INF("Restart of \"%s\" requested %s", name.c_str(),
             AuditLine::by(auth.account, request.peer).c_str());
    entry->restartRequested = true;
    if (_velkManager.sendVelkExit(name, false, SIGUSR1) < 0) {
        return HttpAnswers::printInternalServerErrorResponse("Unhandled error!");
    }
    return envelope(response);
}

HttpAnswer WebApi::handleRestartOlder(const HttpRequest& request, const Auth& auth) {
    QARN_INF("Restart of the instances running an older program requested %s",
             AuditLine::by(auth.account, request.peer).c_str());
    Json::Value names(Json::arrayValue);
    {
        QarnLock lock(_velkManager.mutex());
        for (const std::string& name : _velkManager.restartOlderOneByOne()) {
            names.append(name);
        }
    }
    Response response;
    response.setCode(200);
    response.setSuccess(true);
    response.setResponse(names);
    return envelope(response);
}

HttpAnswer WebApi::handleReboot(const HttpRequest& request, const Auth& auth) {
    QARN_INF("Reboot requested %s", AuditLine::by(auth.account, request.peer).c_str());
    Response response;
    response.setCode(200);
    response.setSuccess(true);
    response.setResponseString("Bye bye");
    HttpAnswer answer = envelope(response);
    // The client has its answer before the host goes down.
    answer.afterWrite = reboot;
    return answer;
}
