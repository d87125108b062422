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

// Why "save" refuses this "data" text, or "" when it stores it; `data` gets the
// parsed value. "validate" answers the same, so the console checks exactly what
// "save" does.
std::string saveDataProblem(const std::string& text, Json::Value& data) {
    std::string parseError;
    if (!ConfigDocumentRules::parse(text, data, parseError)) {
        return "parse error";
    }
    if (!Utf8::isValid(text)) {
        // Stored as it came, such a text would be rewritten by the JSON writer.
        std::string field = Utf8::firstInvalid(data, "data");
        return "Invalid UTF-8 in \"" + (field.empty() ? std::string("data") : field) + "\"";
    }
    try {
        // A document that no start-up could launch would replace a good one.
        return ConfigDocumentRules::refusal(static_cast<const Json::Value&>(data)["config"]);
    } catch (const std::exception& e) {
        return e.what();  // "data" is not an object
    }
}

}  // namespace

HttpAnswer WebApi::handleSave(const HttpRequest& request, const Auth& auth) {
    std::string text = getHttpVar(request.body, "data", RequestFields::kConfigBufferSize);
    Json::Value answer(Json::objectValue);
    answer["network"] = false;
    answer["ntp"] = false;

    Json::Value data;
    const std::string problem = saveDataProblem(text, data);
    if (!problem.empty()) {
        return HttpAnswers::printInternalServerErrorResponse(problem);
    }
    const Json::Value& constData = data;

    try {
        const Json::Value& config = constData["config"];
        std::string currentHash;
        std::string notStored;
        ApplyContext context{_supervisorConfig, _velkManager, _supervisorOptions, _taskPool, _launchResult};
        StoreOutcome outcome = storeAndApply(context, config, currentHash, nullptr, &notStored);
        if (outcome == StoreOutcome::NotStored) {
            // Nothing was stored: an answer of success would be a lie.
            return HttpAnswers::printInternalServerErrorResponse(notStored);
        }
        if (outcome != StoreOutcome::Applying) {
            answer["md5_hash"] = currentHash;
            answer["version"] = currentHash;
        }
        const std::string who = AuditLine::by(auth.account, request.peer);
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
        std::shared_lock<std::shared_mutex> lock(_supervisorConfig.mutex());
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
    const std::string problem =
        saveDataProblem(getHttpVar(request.body, "data", RequestFields::kConfigBufferSize), data);
    Response response;
    if (!problem.empty()) {
        response.setCode(400);
        response.setSuccess(false);
        response.setResponseString(problem);
        return envelope(response);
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
        std::shared_lock<std::shared_mutex> configLock(_supervisorConfig.mutex());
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
