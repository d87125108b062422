// The read-only operations of WebApi: statistics, playlist, stored
// configuration and hash, launch result, identity, version, fixed answers.
#include <qarn/NSTime.h>
#include <qarn/QarnJson.h>
#include <qarn/QarnLogger.h>

#include <chrono>
#include <shared_mutex>
#include <vector>

#include "CPUStats.h"
#include "SupervisorConfig.h"
#include "dbus/InstanceStatisticsCalls.h"
#include "process/ProcessEntry.h"
#include "process/VelkManager.h"
#include "web/HttpAnswers.h"
#include "web/M3uPlaylist.h"
#include "web/WebApi.h"

namespace {
// Per call: a hung instance must not keep the answer, or the listener, waiting long.
constexpr std::chrono::milliseconds kStatisticsCallTimeout(1000);

struct StatisticsCall {
    Json::ArrayIndex index;  // in the instances array
    std::string name;
    pid_t pid;
};
}  // namespace

HttpAnswer WebApi::printStatistics() {
    Json::Value document(Json::objectValue);
    Json::Value instances(Json::arrayValue);
    std::vector<StatisticsCall> calls;
    std::vector<std::string> busNames;
    // The host sample reads /proc and NVML: not under the manager's lock, which restarts need.
    _cpuStats.updateStatsIfStale();
    Json::Value platform(Json::objectValue);
    _cpuStats.fillPlatform(platform);
    document["platform"] = platform;
    Json::Value hardware;
    _cpuStats.fillHardware(hardware);
    document["hardware"] = hardware;
    {
        QarnLock lock(_velkManager.mutex());
        for (const std::string& name : _velkManager.configNames()) {
            Json::Value instance(Json::objectValue);
            instance["velk_name_id"] = name;
            _cpuStats.fillVelk(name, instance);
            const ProcessEntry& entry = _velkManager.processEntry(name);
            if (entry.proxy) {
                calls.push_back(StatisticsCall{instances.size(), name, entry.pid});
                busNames.push_back(VelkManager::kCoreBusNamePrefix + name);
            }
            instances.append(instance);
        }
    }
    // Outside the manager's lock, which restarts and the other requests need.
    std::vector<InstanceStatisticsAnswer> answers = qarnDBusCallStatistics(busNames, kStatisticsCallTimeout);
    for (size_t i = 0; i < calls.size(); ++i) {
        const StatisticsCall& call = calls[i];
        std::string error = answers[i].error;
        if (answers[i].ok && !answers[i].text.empty()) {
            try {
                instances[call.index]["velk_stats"] = qarnToJson(answers[i].text);
            } catch (const Json::Exception& e) {
                // An instance that answers something other than JSON is reported like a failed call.
                error = e.what();
            }
        }
        if (!answers[i].ok || !error.empty()) {
            QARN_ERR("Error while getting statistics, %s from Velk \"%s\" (pid=%d)", error.c_str(),
                     call.name.c_str(), call.pid);
            instances[call.index]["velk_stats"] = "ERROR: " + error;
        }
    }
    document["instances"] = instances;
    return HttpAnswers::printJsonResponse(document, 200);
}

HttpAnswer WebApi::handleGetM3u() {
    std::string text;
    {
        std::shared_lock<std::shared_mutex> lock(_supervisorConfig.mutex());
        text = buildM3uPlaylist(_supervisorConfig.rootJson());
    }
    return HttpAnswers::printM3uDownload(text);
}

HttpAnswer WebApi::handleLoad() {
    Json::Value document;
    {
        std::shared_lock<std::shared_mutex> lock(_supervisorConfig.mutex());
        document = _supervisorConfig.rootJson();
    }
    return HttpAnswers::printSuccess(std::move(document));
}

HttpAnswer WebApi::handleGetConfigHash() {
    Json::Value answer(Json::objectValue);
    {
        std::shared_lock<std::shared_mutex> lock(_supervisorConfig.mutex());
        answer["md5_hash"] = _supervisorConfig.getMd5Hash();
        answer["version"] = _supervisorConfig.getMd5Hash();
    }
    return HttpAnswers::printSuccess(answer);
}

HttpAnswer WebApi::handleLaunchStatus() {
    return HttpAnswers::printSuccess(_launchResult.fetch());
}

HttpAnswer WebApi::handleGetIdentity() {
    return HttpAnswers::printSuccessText(_identity.getIdentityString());
}

HttpAnswer WebApi::handleGetVersion() {
    return HttpAnswers::printSuccessText(_version.getFirmwareVersionString());
}

HttpAnswer WebApi::handleGetAvailableTimezones() {
    return HttpAnswers::printSuccess(Json::Value(Json::arrayValue));
}

HttpAnswer WebApi::handleGetNetwork() {
    Json::Value answer(Json::objectValue);
    answer["interfaces"] = Json::Value(Json::arrayValue);
    answer["ntp"] = "NTP config is not supported";
    answer["tz"] = "";
    return HttpAnswers::printSuccess(answer);
}

HttpAnswer WebApi::handleGetPresets() {
    return HttpAnswers::printSuccessText("");
}
