/*
 * Builds the argument vector of one instance from keys of its instance object, most of them
 * falling back to a supervisor option. The arguments always come in the same order, so the same
 * inputs give equal lists, and that is what lets the caller compare them. The last entry selects
 * the GPU and is an empty string when no selection applies.
 */
#include "process/StartupList.h"

#include <mutex>

#include "video/VideoRouter.h"

namespace {

const char* const kBusIdArgument = "--nvidia-pci-bus-id=";

// Precedence is the instance's own bus id, then the option's fixed bus id, then a balanced choice
// from the router; with none of these the result is empty.
std::string gpuArgument(const Json::Value& instance, const SupervisorOptions& options, VideoRouter& router) {
    if (instance.isMember("velk_nvidia_pci_bus_id")) {
        return kBusIdArgument + instance["velk_nvidia_pci_bus_id"].asString();
    }
    if (!options.nvidiaPciBusId.empty()) {
        return kBusIdArgument + options.nvidiaPciBusId;
    }
    if (options.nvidiaBalancing) {
        // The router lock covers scoring and attaching together, so the returned bus id and the
        // recorded attachment come from one view of the router.
        std::lock_guard<std::mutex> lock(router.mutex());
        uint64_t score = VideoRouter::getNvidiaScore(instance["velk_config"]);
        return kBusIdArgument + router.nvidiaAttach(instance["velk_name_id"].asString(), score);
    }
    return std::string();
}

}  // namespace

StartupListType createProcessStartupList(const Json::Value& instance, const SupervisorOptions& options,
                                         VideoRouter& router) {
    std::vector<std::string> args;
    args.emplace_back("velk");
    args.push_back("--supervisor-config-name=" + instance["velk_name_id"].asString());

    // An instance key overrides the option both ways, so false here disables syslog even when the
    // option enables it.
    bool syslog = instance.isMember("velk_syslog") ? instance["velk_syslog"].asBool() : options.syslog;
    if (syslog) {
        args.emplace_back("--syslog");
    }
    if (instance.isMember("velk_log_token")) {
        args.push_back("--log-token=" + instance["velk_log_token"].asString());
    }
    args.emplace_back("--supervisor-dbus");

    // Enabled file logging without a path passes the bare flag; when the instance does not enable
    // it, including an explicit false, the option's path is used if set.
    if (instance.isMember("velk_log_file_enable") && instance["velk_log_file_enable"].asBool()) {
        if (instance.isMember("velk_log_file_path")) {
            args.push_back("--log-file=" + instance["velk_log_file_path"].asString());
        } else {
            args.emplace_back("--log-file");
        }
    } else if (!options.logFile.empty()) {
        args.push_back("--log-file=" + options.logFile);
    }

    if (instance.isMember("velk_error_file_path")) {
        args.push_back("--error-file=" + instance["velk_error_file_path"].asString());
    } else if (!options.errorFile.empty()) {
        args.push_back("--error-file=" + options.errorFile);
    }

    args.push_back("--dbus-address=" + options.dbusAddress);
    if (instance.isMember("velk_cuda_version")) {
        args.push_back("--cuda-version=" + instance["velk_cuda_version"].asString());
    }
    if (instance.isMember("velk_nvcsdk_version")) {
        args.push_back("--nvcsdk-version=" + instance["velk_nvcsdk_version"].asString());
    }
    args.push_back(gpuArgument(instance, options, router));
    return StartupListType(std::move(args), std::vector<std::string>());
}
