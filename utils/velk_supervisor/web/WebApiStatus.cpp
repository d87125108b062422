// The operator's read-outs of WebApi: the mode "status" and "/metrics". Both
// read what the process manager and the statistics already keep, under the
// manager's lock; neither calls an instance over D-Bus, so a hung instance
// cannot delay them.
#include <sys/sysinfo.h>

#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "BuildVersion.h"
#include "CPUStats.h"
#include "SupervisorConfig.h"
#include "process/ProcessEntry.h"
#include "process/VelkManager.h"
#include "web/ChannelMetrics.h"
#include "web/HttpAnswers.h"
#include "web/PrometheusText.h"
#include "web/WebApi.h"

namespace {

// The start time is taken once, during static initialisation, and the uptime metric measures from
// it.
const NSTime kProcessStart = NSTime::nowRelative();

// Instance names of the stored configuration, in its order. The caller holds the store's lock shared.
std::vector<std::string> configuredNames(const SupervisorConfig& config, const SupervisorOptions& options)
    REQUIRES_SHARED(config.mutex()) {
    // An empty MD5 hash is taken as having no stored configuration, and then no name is returned.
    // An object root is a single instance named options.configName. An array root contributes each
    // object element whose velk_name_id can be converted to a string.
    std::vector<std::string> names;
    const Json::Value& root = config.rootJson();
    if (config.getMd5Hash().empty()) {
        return names;
    }
    if (root.isObject()) {
        names.push_back(options.configName);
    } else if (root.isArray()) {
        for (const Json::Value& element : root) {
            if (element.isObject() && element["velk_name_id"].isConvertibleTo(Json::stringValue)) {
                names.push_back(element["velk_name_id"].asString());
            }
        }
    }
    return names;
}

// Each instance's "velk_config" of the stored configuration, by name. The caller holds the store's lock
// shared.
std::map<std::string, Json::Value> configuredDocuments(const SupervisorConfig& config,
                                                       const SupervisorOptions& options)
    REQUIRES_SHARED(config.mutex()) {
    std::map<std::string, Json::Value> documents;
    const Json::Value& root = config.rootJson();
    if (config.getMd5Hash().empty()) {
        return documents;
    }
    if (root.isObject()) {
        // For an object root the whole root is the document. For an array, only each element's
        // "velk_config" is.
        documents[options.configName] = root;
    } else if (root.isArray()) {
        for (const Json::Value& element : root) {
            if (element.isObject() && element["velk_name_id"].isString()) {
                // Only string names count here, whereas configuredNames also accepts names that
                // convert to a string, such as a number; such an instance has a name but no
                // document. When two elements share a name, the later one wins.
                documents[element["velk_name_id"].asString()] = element["velk_config"];
            }
        }
    }
    return documents;
}

// What the latest statistics round has of each instance's current process.
std::vector<ChannelReport> channelReports(const std::vector<InstanceSnapshot>& instances,
                                          const StatisticsRounds::Round& round,
                                          std::map<std::string, Json::Value>& documents) {
    std::vector<ChannelReport> reports;
    // When the round has no answers, there are no channel reports at all, not even empty ones.
    if (!round.answers) {
        return reports;
    }
    for (const InstanceSnapshot& instance : instances) {
        auto asked = round.asked.find(instance.name);
        // A report is made only when the pid asked in the round is still the instance's current
        // pid. For example, if pid 100 was asked and the instance has since restarted as 200, it
        // is skipped.
        if (!instance.hasProcess || asked == round.asked.end() || asked->second != instance.pid) {
            continue;
        }
        ChannelReport report;
        report.name = instance.name;
        auto answer = round.answers->find(instance.name);
        // An instance that was asked but is missing from the answers gets an empty object. An
        // answer that is not an object leaves statistics at its default.
        if (answer == round.answers->end()) {
            report.statistics = Json::Value(Json::objectValue);  // answered with nothing to report
        } else if (answer->second.isObject()) {
            report.statistics = answer->second;
        }
        auto document = documents.find(instance.name);
        if (document != documents.end()) {
            // The document is moved out of the caller's map, which is why the map is taken by
            // non-const reference and is spent afterwards.
            report.config = std::move(document->second);
        }
        reports.push_back(std::move(report));
    }
    return reports;
}

// Each instance gets one velk_instance_state sample per entry here, in this order.
const char* const kStates[] = {InstanceState::kRunning, InstanceState::kStarting, InstanceState::kBackoff,
                               InstanceState::kExited, InstanceState::kStopping};

// Resident-memory ceilings of the instances that have one, by name.
typedef std::map<std::string, uint64_t> Ceilings;

void writeInstances(PrometheusText& out, const std::vector<InstanceSnapshot>& instances,
                    const Ceilings& ceilings) {
    // Each family is declared once, followed by one sample per instance, so all samples of a
    // metric stay together under their header.
    out.family("velk_instance_up", "gauge", "1 while the instance's process is starting or running, else 0.");
    for (const auto& i : instances) {
        out.sample("velk_instance_up", {{"name", i.name}}, i.up() ? 1 : 0);
    }
    out.family("velk_instance_state", "gauge", "1 for the instance's current state, 0 for the others.");
    for (const auto& i : instances) {
        for (const char* state : kStates) {
            // The state is compared by text, so at most one of the five samples is 1. A state
            // outside this list gives all 0.
            out.sample("velk_instance_state", {{"name", i.name}, {"state", state}},
                       strcmp(i.state, state) == 0 ? 1 : 0);
        }
    }
    out.family("velk_instance_unplanned_restarts_total", "counter",
               "Times the restart policy started the instance again (a crash, a watchdog kill, a failure) "
               "since the supervisor started.");
    for (const auto& i : instances) {
        out.sample("velk_instance_unplanned_restarts_total", {{"name", i.name}}, i.unplannedRestarts);
    }
    out.family("velk_instance_planned_restarts_total", "counter",
               "Times the instance was started again because it was asked to (a restart, a changed instance) "
               "since the supervisor started.");
    for (const auto& i : instances) {
        out.sample("velk_instance_planned_restarts_total", {{"name", i.name}}, i.plannedRestarts);
    }
    out.family("velk_instance_stalls_total", "counter",
               "Times the instance's process was ended and started again because it made no progress or did "
               "not answer for its stall timeout, since the supervisor started.");
    for (const auto& i : instances) {
        out.sample("velk_instance_stalls_total", {{"name", i.name}}, i.stalls);
    }
    out.family("velk_instance_restarts_total", "counter",
               "Times the instance was started again since the supervisor started.");
    for (const auto& i : instances) {
        out.sample("velk_instance_restarts_total", {{"name", i.name}}, i.restarts);
    }
    out.family("velk_instance_resident_memory_bytes", "gauge",
               "Resident memory of the instance's process at the last sample.");
    for (const auto& i : instances) {
        out.sample("velk_instance_resident_memory_bytes", {{"name", i.name}},
                   static_cast<double>(i.residentMemory));
    }
    out.family("velk_instance_resident_memory_limit_bytes", "gauge",
               "Resident-memory ceiling above which the supervisor kills the instance; absent without one.");
    for (const auto& i : instances) {
        auto ceiling = ceilings.find(i.name);
        // Instances without a ceiling are left out of this family rather than given 0.
        if (ceiling != ceilings.end()) {
            out.sample("velk_instance_resident_memory_limit_bytes", {{"name", i.name}},
                       static_cast<double>(ceiling->second));
        }
    }
    out.family("velk_instance_threads", "gauge", "Threads of the instance's process at the last sample.");
    for (const auto& i : instances) {
        out.sample("velk_instance_threads", {{"name", i.name}}, i.threads);
    }
    out.family("velk_instance_last_exit_status", "gauge",
               "Exit status of the instance's last ended process; 128 + the signal number for a signal.");
    for (const auto& i : instances) {
        // No sample is written until a process of the instance has ended.
        if (i.lastEnd) {
            out.sample("velk_instance_last_exit_status", {{"name", i.name}}, i.lastEnd->exitStatus());
        }
    }
}

// Each field of the table becomes one gauge family. Its samples are labelled by the device's
// position in the vector and by its PCI id.
void writeGpus(PrometheusText& out, const std::vector<QarnNvidiaDeviceStat>& gpus) {
    struct Field {
        const char* name;
        const char* help;
        double (*value)(const QarnNvidiaDeviceStat&);
    };
    static const Field kFields[] = {
        {"velk_gpu_utilization_percent", "GPU (CUDA) utilisation, percent.",
         [](const QarnNvidiaDeviceStat& g) { return static_cast<double>(g.cuda); }},
        {"velk_gpu_encoder_utilization_percent", "Encoder (NVENC) utilisation, percent.",
         [](const QarnNvidiaDeviceStat& g) { return static_cast<double>(g.nvenc); }},
        {"velk_gpu_decoder_utilization_percent", "Decoder (NVDEC) utilisation, percent.",
         [](const QarnNvidiaDeviceStat& g) { return static_cast<double>(g.nvdec); }},
        {"velk_gpu_memory_used_bytes", "GPU memory in use.",
         [](const QarnNvidiaDeviceStat& g) { return static_cast<double>(g.memUsed); }},
        {"velk_gpu_memory_total_bytes", "GPU memory in all.",
         [](const QarnNvidiaDeviceStat& g) { return static_cast<double>(g.memTotal); }},
    };
    for (const Field& field : kFields) {
        out.family(field.name, "gauge", field.help);
        for (size_t index = 0; index < gpus.size(); ++index) {
            out.sample(field.name, {{"gpu", std::to_string(index)}, {"pci_id", gpus[index].info.pciId}},
                       field.value(gpus[index]));
        }
    }
}

}  // namespace

// The configuration lock is released before the manager's lock is taken, so the two are never held
// together here.
HttpAnswer WebApi::handleStatus() {
    std::vector<std::string> names;
    {
        QarnReadLock lock(_supervisorConfig.mutex());
        names = configuredNames(_supervisorConfig, _supervisorOptions);
    }
    Json::Value answer(Json::arrayValue);
    _cpuStats.updateStatsIfStale();  // reads /proc: not under the manager's lock
    {
        QarnLock lock(_velkManager.mutex());
        for (const InstanceSnapshot& snapshot : _velkManager.instanceSnapshots(names, true)) {
            answer.append(snapshot.toJson());
        }
    }
    return HttpAnswers::printSuccess(std::move(answer));
}

// Configuration facts, instance snapshots and ceilings are gathered under their own locks one
// after another. All formatting then happens with no lock held.
HttpAnswer WebApi::printMetrics() {
    std::vector<std::string> names;
    std::map<std::string, Json::Value> documents;
    bool reloadFailed;
    {
        QarnReadLock lock(_supervisorConfig.mutex());
        names = configuredNames(_supervisorConfig, _supervisorOptions);
        documents = configuredDocuments(_supervisorConfig, _supervisorOptions);
        reloadFailed = _supervisorConfig.lastReloadFailed();
    }
    std::vector<InstanceSnapshot> instances;
    Ceilings ceilings;
    _cpuStats.updateStatsIfStale();  // reads /proc and NVML: not under the manager's lock
    {
        QarnLock lock(_velkManager.mutex());
        instances = _velkManager.instanceSnapshots(names);
        // A ceiling is recorded only for the entries whose maxRssMemory is set.
        for (const std::string& name : _velkManager.configNames()) {
            const ProcessEntry& entry = _velkManager.processEntry(name);
            if (entry.maxRssMemory) {
                ceilings[name] = *entry.maxRssMemory;
            }
        }
    }
    // The GPU and CPU figures are read after updateStatsIfStale, so they come from that refresh or
    // a fresh-enough earlier one.
    const std::vector<QarnNvidiaDeviceStat> gpus = _cpuStats.gpus();
    const float cpuUsage = _cpuStats.cpuUsage();
    PrometheusText out;
    out.family("velk_supervisor_uptime_seconds", "gauge", "Seconds since the supervisor started.");
    // Dividing by 1 000 000 turns the time difference into whole seconds, with the fraction
    // dropped.
    out.sample("velk_supervisor_uptime_seconds", (NSTime::nowRelative() - kProcessStart).toInt64() / 1000000);
    out.family("velk_supervisor_build_info", "gauge",
               "The supervisor's build and the firmware version; always 1.");
    out.sample("velk_supervisor_build_info",
               {{"version", BuildVersion::kVersionText},
                {"build", BuildVersion::kBuildText},
                {"firmware", _version.getFirmwareVersionString()}},
               1);
    out.family(
        "velk_config_last_reload_successful", "gauge",
        "0 when the last reload of the configuration file was refused or could not be stored, else 1.");
    out.sample("velk_config_last_reload_successful", reloadFailed ? 0 : 1);
    out.family("velk_host_cpu_usage_percent", "gauge", "Host CPU usage at the last sample, percent.");
    out.sample("velk_host_cpu_usage_percent", cpuUsage);
    struct sysinfo info;
    // If sysinfo fails, both host memory families are left out of the output entirely.
    if (sysinfo(&info) == 0) {
        out.family("velk_host_memory_free_bytes", "gauge", "Free host memory.");
        // The page count is multiplied by mem_unit in double: 2000 units of 4096 bytes give 8 192
        // 000 bytes.
        out.sample("velk_host_memory_free_bytes", static_cast<double>(info.freeram) * info.mem_unit);
        out.family("velk_host_memory_total_bytes", "gauge", "Host memory in all.");
        out.sample("velk_host_memory_total_bytes", static_cast<double>(info.totalram) * info.mem_unit);
    }
    writeInstances(out, instances, ceilings);
    // The channel metrics come from the latest statistics round, matched against the snapshots
    // just taken and the documents read above.
    writeChannelMetrics(out, channelReports(instances, _statisticsRounds.latest(), documents));
    writeGpus(out, gpus);
    return HttpAnswers::printText(PrometheusText::kContentType, out.text());
}
