// Storing and applying a configuration, restarting an instance, rebooting.
#include <qarn/QarnJson.h>
#include <qarn/QarnLogger.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stdexcept>

#include "SupervisorConfig.h"
#include "helpers/Utils.h"
#include "process/ApplyTask.h"
#include "process/InstanceNames.h"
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

// The first element of an instance list whose name could not be launched, as
// its error text; empty when every name is usable and unique.
std::string instanceListProblem(const Json::Value& config) {
    if (!config.isArray()) {
        return std::string();
    }
    std::set<std::string> seen;
    for (unsigned i = 0; i < config.size(); ++i) {
        std::string name;
        std::string problem = instanceNameProblem(config[i], i, seen, name);
        if (!problem.empty()) {
            return problem;
        }
    }
    return std::string();
}

void reboot() {
    QARN_INF("REBOOT!");
    sync();
    Utils::executeShellCommand("reboot");
}

// "data" as JSON (comments allowed); false when it is not JSON, nests too
// deep for the reader, or when anything but blanks and comments follows it.
bool parseSaveData(const std::string& text, Json::Value& data) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &data, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

// Why a configuration cannot be stored, or "" when it can: a document that no
// start-up could launch would replace a good one.
std::string refusedConfig(const Json::Value& config) {
    if (!config.isArray() && !config.isObject()) {
        return "Root element must be an array or an object type";
    }
    return std::string();
}

// Why "save" refuses this "data" text, or "" when it stores it; `data` gets the
// parsed value. "validate" answers the same, so the console checks exactly what
// "save" does.
std::string saveDataProblem(const std::string& text, Json::Value& data) {
    if (!parseSaveData(text, data)) {
        return "parse error";
    }
    try {
        const Json::Value& config = static_cast<const Json::Value&>(data)["config"];
        std::string refusal = refusedConfig(config);
        return refusal.empty() ? instanceListProblem(config) : refusal;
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
        ApplyContext context{_supervisorConfig, _velkManager, _supervisorOptions, _taskPool, _launchResult};
        const StoreOutcome outcome = storeAndApply(context, config, currentHash);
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
