/*
 * Parses velk_supervisor's arguments with getopt_long into a SupervisorCommandLine, whose defaults
 * stand for any option not given. Each option is handled as it is met, so a later repeat overrides
 * an earlier one. -h and -v print their text and end parsing at once with status 0. A bad option
 * or a bad number ends parsing with status 1.
 */
#include "SupervisorCommandLine.h"

#include <getopt.h>
#include <qarn/NSUtils.h>
#include <qarn/QarnLogger.h>

#include <cstdlib>
#include <sstream>

#include "BuildVersion.h"

namespace {

// Starting at 256 keeps every long-only code outside the byte range, so a returned code is never
// mistaken for a short option letter.
enum LongOnly {
    kWebServer = 256,
    kPidFile,
    kConfigName,
    kDbusAddress,
    kNoNvml,
    kNvidiaPciBusId,
    kNvidiaBalancing,
    kSyslog,
    kForceRestart,
    kMaxRssMemory,
    kSoftMemoryLimit,
    kHardMemoryLimit,
    kShotsLoadCount,
    kFrpRelayPort,
    kHandoverState,
    kReexec,
};

// getopt_long returns the fourth field when an option is met, because the flag field is nullptr.
// The final entry of zeros marks the end of the table.
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"config-file", required_argument, nullptr, 'c'},
    {"listen-address", required_argument, nullptr, 'a'},
    {"web-server", no_argument, nullptr, kWebServer},
    {"pid-file", required_argument, nullptr, kPidFile},
    {"log-file", optional_argument, nullptr, 'l'},
    {"error-file", required_argument, nullptr, 'e'},
    {"daemonize", no_argument, nullptr, 'd'},
    {"config-name", required_argument, nullptr, kConfigName},
    {"dbus-address", required_argument, nullptr, kDbusAddress},
    {"no-nvml", no_argument, nullptr, kNoNvml},
    {"nvidia-pci-bus-id", required_argument, nullptr, kNvidiaPciBusId},
    {"nvidia-balancing", no_argument, nullptr, kNvidiaBalancing},
    {"syslog", no_argument, nullptr, kSyslog},
    {"force-restart", no_argument, nullptr, kForceRestart},
    {"max-rss-memory", required_argument, nullptr, kMaxRssMemory},
    {"soft-memory-limit", required_argument, nullptr, kSoftMemoryLimit},
    {"hard-memory-limit", required_argument, nullptr, kHardMemoryLimit},
    {"shots-load-count", required_argument, nullptr, kShotsLoadCount},
    // Registered but without effect: accepted and ignored.
    {"frp-relay-port", required_argument, nullptr, kFrpRelayPort},
    // Hand-over to a new program image: the state file a previous image of this
    // process wrote, and the request of the package scripts (velk_supervisor(8)).
    {"handover-state", required_argument, nullptr, kHandoverState},
    {"reexec", no_argument, nullptr, kReexec},
    {nullptr, 0, nullptr, 0},
};

// Returns a copy passed through NSUtils::trim. It is used for paths and the listen address, but
// not for --config-name, --dbus-address or --handover-state, which are taken as given.
std::string trimmed(const char* value) {
    std::string text = value;
    NSUtils::trim(text);
    return text;
}

// Leading decimal digits as a signed 64-bit value, stored unsigned; 0 is refused.
bool toNumber(const char* text, uint64_t& out, std::ostream& stdErr) {
    // strtoll reads leading digits and stops at the first other character. For example, "512M"
    // gives 512, while "abc" and "0" both give 0 and are refused.
    long long value = strtoll(text, nullptr, 10);
    if (value == 0) {
        stdErr << "Bad convert value \"" << text << "\" to number\n";
        return false;
    }
    out = static_cast<uint64_t>(value);
    return true;
}

}  // namespace

// The defaults shown come from the same constants and from a default-built SupervisorOptions, so
// the text follows any change to them.
std::string supervisorUsageText() {
    std::ostringstream text;
    text << "Usage: velk_supervisor [OPTIONS]\n"
         << "Available options:\n"
         << "  -h | --help     This message\n"
         << "  -v | --version     Print version\n"
         << "  -a | --listen-address <VALUE>     REST API server listening address (default: \""
         << kDefaultListenAddress << "\")\n"
         << "  --web-server     Enable listening 0.0.0.0:80 for REST API (Legacy support)\n"
         << "  --pid-file <PATH>     PID file location\n"
         << "  -c | --config-file <PATH>     Config file location (default: \""
         << StatePaths::kDefaultConfigFile << "\")\n"
         << "  --force-restart     Allow forceable restart velk process\n"
         << "  -l | --log-file [PATH]     Enable output log file (default: \"" << kDefaultLogFile
         << "\" if PATH not specified or standart output)\n"
         << "  -e | --error-file <PATH>     Write output error file (default: <log-file> if it is specified "
            "or "
            "standart error)\n"
         << "  --dbus-address <system|session|VALUE>     Use Dbus connection (\"session\" by default)\n"
         << "  -d | --daemonize     Start daemon process\n"
         << "  --config-name     Config name for velk process (default \"transcoder\")\n"
         << "  --no-nvml     Starting without Nvidia Management Workstation\n"
         << "  --nvidia-pci-bus-id     PCI Bus id for Nvidia device, format "
            "<domain>:<bus>:<device>[.function] or "
            "<bus>:<device>:<function>\n"
         << "  --nvidia-balancing     Enable Nvidia device balancing to all velk processes\n"
         << "  --max-rss-memory <VALUE>     Maximum value of resident set size in bytes for Velk instance\n"
         << "  --soft-memory-limit <VALUE>     Set soft limit of virtual memory in bytes. Equal "
            "<hard-memory-limit> "
            "as default if it is set\n"
         << "  --hard-memory-limit <VALUE>     Set hard limit of virtual memory in bytes. Equal "
            "<soft-memory-limit> "
            "as default if it is set\n"
         << "  --shots-load-count <VALUE>     Count to try to complete a launch of Velk instance while video "
            "balancing used (default: "
         << SupervisorOptions().shotsLoadCount << ")\n"
         << "  --syslog     Enable syslog\n";
    return text.str();
}

int parseSupervisorCommandLine(int argc, char** argv, SupervisorCommandLine& out, std::ostream& stdOut,
                               std::ostream& stdErr) {
    SupervisorOptions& options = out.options;
    // With glibc, optind = 0 rather than 1 re-initialises getopt completely, including its
    // position inside grouped short options, so parsing can run more than once in a process.
    optind = 0;  // full re-initialisation of getopt's state
    while (true) {
        // "l::" makes -l's argument optional, so it must be attached, as -lPATH or
        // --log-file=PATH. "a:", "e:" and "c:" require an argument.
        int c = getopt_long(argc, argv, "hvda:e:l::c:", kLongOptions, nullptr);
        if (c == -1) {
            break;
        }
        uint64_t number = 0;
        switch (c) {
            case 'h':
                stdOut << supervisorUsageText();
                return 0;
            case 'v':
                stdOut << BuildVersion::kMajor << '.' << BuildVersion::kMinor << '.' << BuildVersion::kPatch
                       << " Build: " << BuildVersion::kBuild << '\n';
                return 0;
            case 'c':
                out.configFilePath = trimmed(optarg);
                break;
            case 'a':
                out.listenAddress = trimmed(optarg);
                break;
            case kWebServer:
                out.legacyWebServer = true;
                break;
            case kPidFile:
                out.pidFilePath = trimmed(optarg);
                break;
            case 'l':
                // Without an attached argument optarg is null and the default log file is used.
                // With "-l /x", the "/x" is left as a non-option word.
                options.logFile = optarg ? trimmed(optarg) : std::string(kDefaultLogFile);
                break;
            case 'e':
                options.errorFile = trimmed(optarg);
                break;
            case 'd':
                out.daemonize = true;
                break;
            case kConfigName:
                options.configName = optarg;
                break;
            case kDbusAddress:
                options.dbusAddress = optarg;
                break;
            case kNoNvml:
                out.noNvml = true;
                break;
            case kNvidiaPciBusId:
                options.nvidiaPciBusId = optarg;
                break;
            case kNvidiaBalancing:
                options.nvidiaBalancing = true;
                break;
            case kSyslog:
                // Sets the logger's global syslog flag immediately, as well as recording the
                // choice in the options.
                qarnEnableLogToSyslog = true;
                options.syslog = true;
                break;
            case kForceRestart:
                options.forceRestart = true;
                break;
            case kMaxRssMemory:
            case kSoftMemoryLimit:
            case kHardMemoryLimit:
            case kShotsLoadCount:
                // The four numeric options share one conversion, and c then picks the field. A
                // zero or non-numeric value exits with status 1 after toNumber's message.
                if (!toNumber(optarg, number, stdErr)) {
                    return 1;
                }
                if (c == kMaxRssMemory) {
                    options.maxRssMemory = number;
                } else if (c == kSoftMemoryLimit) {
                    options.softMemoryLimit = number;
                } else if (c == kHardMemoryLimit) {
                    options.hardMemoryLimit = number;
                } else {
                    options.shotsLoadCount = number;
                }
                break;
            case kFrpRelayPort:
                break;
            case kHandoverState:
                out.handoverStatePath = optarg;
                break;
            case kReexec:
                out.requestReexec = true;
                break;
            // getopt_long returns '?' both for an unknown option and for a missing required
            // argument; the usage text follows its diagnostic.
            default:
                // getopt has printed its diagnostic.
                stdErr << supervisorUsageText();
                return 1;
        }
    }
    // Reaching the end of the options returns -1; any non-option words left in argv are not
    // examined here.
    return -1;
}
