// The mode "getLog": the last lines of one instance's own log file and error
// file, as its object in the stored configuration names them for the
// transcoder's command line. The paths come from the configuration only, never
// from the request, so nothing else can be read through it.
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "SupervisorConfig.h"
#include "process/InstanceNames.h"
#include "process/VelkManager.h"
#include "web/HttpAnswers.h"
#include "web/LogTail.h"
#include "web/RequestFields.h"
#include "web/Response.h"
#include "web/WebApi.h"

namespace {

constexpr size_t kDefaultLines = 200;
constexpr size_t kMaxLines = 1000;

// The files an instance was told to write to: empty paths for those it names not.
struct OwnFiles {
    bool configured = false;
    std::string log;
    std::string error;
};

std::string pathOf(const Json::Value& value) {
    return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

// The caller holds the store's lock shared.
OwnFiles ownFilesOf(const SupervisorConfig& config, const SupervisorOptions& options, const std::string& name)
    REQUIRES_SHARED(config.mutex()) {
    OwnFiles files;
    const Json::Value& root = config.rootJson();
    if (config.getMd5Hash().empty() || name.empty()) {
        return files;
    }
    if (root.isObject()) {
        // The single instance writes where the supervisor does: nothing of its own.
        files.configured = name == options.configName;
        return files;
    }
    if (!root.isArray()) {
        return files;
    }
    std::set<std::string> seen;
    for (unsigned index = 0; index < root.size(); ++index) {
        std::string elementName;
        const Json::Value& element = root[index];
        if (!instanceNameProblem(element, index, seen, elementName).empty() || elementName != name) {
            continue;
        }
        files.configured = true;
        // As the launch list reads them (a bare "--log-file" names no path).
        const Json::Value& enable = element["velk_log_file_enable"];
        if (enable.isConvertibleTo(Json::booleanValue) && enable.asBool()) {
            files.log = pathOf(element["velk_log_file_path"]);
        }
        files.error = pathOf(element["velk_error_file_path"]);
        break;
    }
    return files;
}

// "lines" as a count: the default when absent, at most kMaxLines; 0 when it is
// not a whole number from 1 up.
size_t requestedLines(const std::string& text) {
    if (text.empty()) {
        return kDefaultLines;
    }
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
        value = std::min<size_t>(value * 10 + static_cast<size_t>(c - '0'), kMaxLines + 1);
    }
    return std::min(value, kMaxLines);
}

Json::Value fileJson(const std::string& path, size_t lines) {
    LogTail tail = readLogTail(path, lines);
    Json::Value file(Json::objectValue);
    file["path"] = path;
    file["lines"] = Json::Value(Json::arrayValue);
    for (const std::string& line : tail.lines) {
        file["lines"].append(line);
    }
    file["truncated"] = tail.truncated;
    if (!tail.error.empty()) {
        file["error"] = tail.error;
    }
    return file;
}

HttpAnswer failure(int code, const std::string& text) {
    Response response;
    response.setCode(code);
    response.setSuccess(false);
    response.setResponseString(text);
    return HttpAnswers::printJsonResponse(response.toJsonValue(), 200);
}

}  // namespace

HttpAnswer WebApi::handleGetLog(const HttpRequest& request) {
    const std::string name =
        RequestFields::getHttpVar(request.query, "velkName", RequestFields::kFieldBufferSize);
    OwnFiles files;
    {
        QarnReadLock lock(_supervisorConfig.mutex());
        files = ownFilesOf(_supervisorConfig, _supervisorOptions, name);
    }
    if (!files.configured) {
        return failure(404, "Instance \"" + name + "\" is not configured");
    }
    const size_t lines =
        requestedLines(RequestFields::getHttpVar(request.query, "lines", RequestFields::kFieldBufferSize));
    if (lines == 0) {
        return failure(400, "\"lines\" must be a whole number from 1 to 1000");
    }
    if (files.log.empty() && files.error.empty()) {
        // What its processes wrote to their standard error, as the supervisor keeps it.
        const std::vector<std::string> kept = _velkManager.errorOutput(name, lines);
        if (!kept.empty()) {
            Json::Value answer(Json::objectValue);
            answer["velk_name_id"] = name;
            answer["lines"] = static_cast<Json::UInt>(lines);
            Json::Value& output = answer["error_output"];
            output["newest_first"] = true;
            output["lines"] = Json::Value(Json::arrayValue);
            for (const std::string& line : kept) {
                output["lines"].append(line);
            }
            return HttpAnswers::printSuccess(std::move(answer));
        }
        return failure(404, "Instance \"" + name +
                                "\" has no log file of its own: set \"velk_log_file_enable\" with "
                                "\"velk_log_file_path\", or \"velk_error_file_path\"");
    }
    // Read outside the configuration's lock: a save need not wait for the disk.
    Json::Value answer(Json::objectValue);
    answer["velk_name_id"] = name;
    answer["lines"] = static_cast<Json::UInt>(lines);
    if (!files.log.empty()) {
        answer["log_file"] = fileJson(files.log, lines);
    }
    if (!files.error.empty()) {
        answer["error_file"] = fileJson(files.error, lines);
    }
    return HttpAnswers::printSuccess(std::move(answer));
}
