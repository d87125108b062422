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
#include "process/ProcessEntry.h"
#include "process/VelkManager.h"
#include "web/HttpAnswers.h"
#include "web/M3uPlaylist.h"
#include "web/WebApi.h"

HttpAnswer WebApi::printStatistics() {
    auto document = std::make_shared<Json::Value>(Json::objectValue);
    Json::Value instances(Json::arrayValue);
    std::vector<StatisticsRounds::Target> targets;
    std::vector<Json::ArrayIndex> indexes;  // of the targets in the instances array
    // The host sample reads /proc and NVML: not under the manager's lock, which restarts need.
    _cpuStats.updateStatsIfStale();
    Json::Value platform(Json::objectValue);
    _cpuStats.fillPlatform(platform);
    (*document)["platform"] = platform;
    Json::Value hardware;
    _cpuStats.fillHardware(hardware);
    (*document)["hardware"] = hardware;
    {
        QarnLock lock(_velkManager.mutex());
        const std::vector<std::string> names = _velkManager.configNames();
        const std::vector<InstanceSnapshot> snapshots = _velkManager.instanceSnapshots(names);
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& name = names[i];
            Json::Value instance(Json::objectValue);
            instance["velk_name_id"] = name;
            _cpuStats.fillVelk(name, instance);
            // Only an instance with a process (starting or running) can answer; one
            // backing off or ended is not asked, so neither waited for nor logged.
            if (_velkManager.hasBus() && snapshots[i].up()) {
                indexes.push_back(instances.size());
                targets.push_back(StatisticsRounds::Target{name, snapshots[i].pid});
            }
            instances.append(instance);
        }
    }
    (*document)["instances"] = instances;
    HttpAnswer answer;
    // The instances are asked on the rounds' thread; the listener serves others meanwhile.
    answer.later = [this, document, targets, indexes](HttpAnswer::Deliver deliver) {
        _statisticsRounds.whenAnswered(
            targets,
            [document, targets, indexes, deliver](std::shared_ptr<const StatisticsRounds::Answers> answers) {
                Json::Value& instances = (*document)["instances"];
                for (size_t i = 0; i < targets.size(); ++i) {
                    auto found = answers->find(targets[i].name);
                    if (found != answers->end()) {
                        instances[indexes[i]]["velk_stats"] = found->second;
                    }
                }
                deliver(HttpAnswers::printJsonResponse(*document, 200));
            });
    };
    return answer;
}

HttpAnswer WebApi::handleGetM3u() {
    std::string text;
    {
        QarnReadLock lock(_supervisorConfig.mutex());
        text = buildM3uPlaylist(_supervisorConfig.rootJson());
    }
    return HttpAnswers::printM3uDownload(text);
}

HttpAnswer WebApi::handleLoad() {
    Json::Value document;
    {
        QarnReadLock lock(_supervisorConfig.mutex());
        document = _supervisorConfig.rootJson();
    }
    return HttpAnswers::printSuccess(std::move(document));
}

HttpAnswer WebApi::handleGetConfigHash() {
    Json::Value answer(Json::objectValue);
    {
        QarnReadLock lock(_supervisorConfig.mutex());
        answer["md5_hash"] = _supervisorConfig.getMd5Hash();
        answer["version"] = _supervisorConfig.getMd5Hash();
    }
    return HttpAnswers::printSuccess(answer);
}

HttpAnswer WebApi::handleLaunchStatus() {
    // Never waits for an apply task: while one runs, the answer says so.
    LaunchResult::Snapshot snapshot = _launchResult.latest();
    if (snapshot.pending) {
        return HttpAnswers::printSuccessText("pending");
    }
    return HttpAnswers::printSuccess(std::move(snapshot.value));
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
