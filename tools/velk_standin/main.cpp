// velk_standin: keeps the transcoder's side of the supervisor contract (command
// line, D-Bus names and calls, SIGHUP/SIGUSR1, exit statuses) and does what
// the "standin" member of its configuration document asks (README.md).
#include <dbus-c++/dbus.h>
#include <dbus/dbus.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StandinCoreService.h"
#include "StandinReport.h"
#include "VelkBus.h"
#include "dbus/QarnBusDispatcher.h"

namespace {
// Both are prefixes matched at the start of an argument, and the value is the rest of it.
const char kConfigNameArg[] = "--supervisor-config-name=";
const char kDbusAddressArg[] = "--dbus-address=";

// Set before the handlers are installed, so onSignal can wake the dispatcher from any point after
// that.
QarnBusDispatcher* theDispatcher = nullptr;
volatile sig_atomic_t reloadPending = 0;
volatile sig_atomic_t exitPending = 0;

// Only sets flags and wakes the dispatcher, so the main loop's do_iteration returns and the flags
// are handled there rather than inside the handler.
void onSignal(int signo) {
    if (signo == SIGHUP)
        reloadPending = 1;
    if (signo == SIGUSR1)
        exitPending = 1;
    if (theDispatcher)
        theDispatcher->wake();
}

// RLIM_INFINITY is reported as the string "infinite" instead of its raw numeric value.
Json::Value limitValue(rlim_t value) {
    if (value == RLIM_INFINITY)
        return "infinite";
    return static_cast<Json::UInt64>(value);
}

// Uses jsoncpp's stream operator, which gives indented multi-line text, unlike the compact
// one-line report entries.
std::string styled(const Json::Value& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Blocks are never freed, so each growth stays counted until the process ends.
std::vector<void*> heldMemory;  // keeps grown memory resident

// Allocates in 1 MiB blocks and fills each one so its pages become resident; "grow_rss_mb": 3 adds
// 3 MiB. It stops quietly when malloc fails. Because blocks are kept, growth on every reload adds
// up.
void growResident(uint64_t megabytes) {
    const size_t chunk = 1 << 20;
    for (uint64_t i = 0; i < megabytes; ++i) {
        void* block = malloc(chunk);
        if (!block)
            break;
        memset(block, 0x5a, chunk);
        heldMemory.push_back(block);
    }
}

// Holds the current "standin" steering and acts on it. Each load (at start and after each SIGHUP)
// replaces the steering, restarts the clock that frozen() and progress use, and may schedule the
// process's end. serve publishes the statistics on the bus.
class Standin {
public:
    Standin(std::string name, StandinReport& report) : _name(std::move(name)), _report(report) {}

    // Fetches the configuration and does what it asks.
    void load(VelkSupervisorClient& supervisor) {
        // If the call fails, `text` stays empty and the document stays null. The run then goes on
        // with empty steering and the default statistics.
        std::string text;
        try {
            text = supervisor.getJsonVelkConfig(_name);
        } catch (const DBus::Error& e) {
            Json::Value line;
            line["error"] = e.what();
            _report.write("config_error", line);
        }
        Json::Value document;
        if (!text.empty()) {
            Json::CharReaderBuilder builder;
            std::string errors;
            std::istringstream in(text);
            if (!Json::parseFromStream(builder, in, &document, &errors))
                document = Json::Value();
        }
        Json::Value line;
        line["text"] = text;
        _report.write("config", line);
        // Only an object "standin" member counts as steering; any other document leaves every
        // later lookup reading null.
        _steering =
            document.isObject() && document["standin"].isObject() ? document["standin"] : Json::Value();

        // Reloading restarts this clock, which both the freeze delay and the progress count are
        // measured from.
        _loadedAt = std::chrono::steady_clock::now();
        const Json::Value& statistics = _steering["statistics"];
        // A string is later returned verbatim, while any other non-null value is serialized as
        // JSON.
        if (statistics.isString()) {
            _statistics = statistics;
        } else if (!statistics.isNull()) {
            _statistics = statistics;
        } else {
            // The default statistics copy the reload count at the time of loading; after two
            // SIGHUPs the new statistics show "reloads": 2.
            _statistics = Json::Value(Json::objectValue);
            _statistics["name_id"] = _name;
            _statistics["reloads"] = _reloads;
        }
        // After a reload the bus object already exists, and the source is set again so its replies
        // follow the new steering.
        if (_core)
            _core->setStatistics([this] { return statisticsText(); });

        const Json::Value& load = _steering["device_load"];
        if (load.isObject()) {
            Json::Value sent;
            try {
                // "type" defaults to 1. The report line records either what was sent or the error
                // the call raised.
                supervisor.setDeviceLoad(_name, load["value"].asUInt64(), load.get("type", 1).asInt());
                sent["value"] = load["value"];
                sent["type"] = load.get("type", 1);
            } catch (const std::exception& e) {
                sent["error"] = e.what();
            }
            _report.write("device_load", sent);
        }
        if (_steering["stderr"].isString()) {
            const std::string text = _steering["stderr"].asString();
            // The text goes straight to the stderr descriptor without buffering or an added
            // newline.
            ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
            (void)ignored;
        }
        if (_steering["grow_rss_mb"].isNumeric()) {
            growResident(_steering["grow_rss_mb"].asUInt64());
            _report.write("grown");
        }
        // allocatePastLimit never returns, so the end scheduling below is skipped when it is set.
        if (_steering["alloc_past_limit"].asBool())
            allocatePastLimit();
        scheduleEnd();
    }

    bool stayOffBus() const { return _steering["stay_off_bus"].asBool(); }

    // "freeze_after_ms" has passed: the bus is no longer served.
    bool frozen() const {
        const Json::Value& after = _steering["freeze_after_ms"];
        // Once set, frozen stays true until a reload moves _loadedAt. The main loop stops
        // dispatching while frozen, so in practice it lasts until exit.
        return after.isNumeric() &&
               std::chrono::steady_clock::now() - _loadedAt >= std::chrono::milliseconds(after.asInt64());
    }

    // Called only after the bus name has been obtained, so getJsonStatistics is served under that
    // name.
    void serve(DBus::Connection& connection) {
        _core.reset(new StandinCoreService(connection, "/com/qarn/velk/Core"));
        _core->setStatistics([this] { return statisticsText(); });
    }

    void reloaded() { ++_reloads; }

private:
    // The statistics as configured; with "progress" steering, an object's
    // "progress" counts pictures at "per_second" since the configuration was
    // applied, up to "stop_after_ms".
    std::string statisticsText() const {
        if (_statistics.isString())
            return _statistics.asString();
        const Json::Value& progress = _steering["progress"];
        // Progress is added only when the statistics are an object; any other value is returned
        // unchanged.
        if (!progress.isObject() || !_statistics.isObject())
            return styled(_statistics);
        auto elapsed = std::chrono::steady_clock::now() - _loadedAt;
        if (progress["stop_after_ms"].isNumeric())
            elapsed = std::min<std::chrono::steady_clock::duration>(
                elapsed, std::chrono::milliseconds(progress["stop_after_ms"].asInt64()));
        const double seconds = std::chrono::duration<double>(elapsed).count();
        Json::Value document = _statistics;
        // For example, with "per_second" left at 25 and 2.5 s elapsed, progress is 62. With
        // "stop_after_ms": 1000, it stays at 25 from the first second on.
        document["progress"] = static_cast<Json::UInt64>(seconds * progress.get("per_second", 25).asDouble());
        return styled(document);
    }

    // Allocates until the allocator refuses: under the preloaded proxy with an
    // address-space limit, the proxy ends the process with 241 first.
    void allocatePastLimit() {
        _report.write("allocating");
        // 64 MiB blocks are taken, but only their first page is touched, so address space grows
        // much faster than resident memory.
        const size_t chunk = 64u << 20;
        for (;;) {
            void* block = malloc(chunk);
            if (!block) {
                _report.write("alloc_failed");
                // _exit skips destructors and atexit handlers, so the held memory is not walked on
                // the way out.
                _exit(2);
            }
            memset(block, 1, 4096);
            heldMemory.push_back(block);
        }
    }

    // Exit with a status or die by a signal, after a delay, once per process.
    void scheduleEnd() {
        if (_endScheduled)
            return;
        const bool bySignal = _steering["die_by_signal"].isNumeric();
        // die_by_signal takes precedence over exit_status when both are numeric. A missing
        // "exit_after_ms" reads as 0, which ends the process at once.
        if (!bySignal && !_steering["exit_status"].isNumeric())
            return;
        _endScheduled = true;
        const int signo = bySignal ? _steering["die_by_signal"].asInt() : 0;
        const int status = _steering["exit_status"].asInt();
        const auto delay = std::chrono::milliseconds(_steering["exit_after_ms"].asUInt64());
        StandinReport* report = &_report;
        // The thread captures the report pointer and plain values rather than `this`, and is
        // detached so it outlives any scope.
        std::thread([report, bySignal, signo, status, delay]() {
            std::this_thread::sleep_for(delay);
            Json::Value line;
            if (bySignal) {
                line["signal"] = signo;
                report->write("dying", line);
                struct rlimit noCore = {0, 0};
                setrlimit(RLIMIT_CORE, &noCore);  // no core files in the tests' folders
                // The default action is restored and the signal unblocked, so the raised signal
                // ends the process rather than reaching onSignal.
                signal(signo, SIG_DFL);
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, signo);
                pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
                raise(signo);  // to this thread, so it lands before anything below
                // If the signal's default action does not end the process, the thread waits here
                // rather than reaching the exit path below.
                for (;;)
                    pause();
            }
            line["status"] = status;
            report->write("exiting", line);
            // _exit ends the process with the exact status without running destructors or flushing
            // stdio.
            _exit(status);
        }).detach();
    }

    const std::string _name;
    StandinReport& _report;
    Json::Value _steering;
    Json::Value _statistics;
    std::chrono::steady_clock::time_point _loadedAt;
    std::unique_ptr<StandinCoreService> _core;
    int _reloads = 0;
    bool _endScheduled = false;
};
}  // namespace

int main(int argc, char** argv) {
    std::string name;
    std::string address = "session";
    Json::Value args(Json::arrayValue);
    // argv[0] is recorded too. When an option is repeated, its last value wins.
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        args.append(arg);
        if (arg.rfind(kConfigNameArg, 0) == 0)
            name = arg.substr(sizeof kConfigNameArg - 1);
        if (arg.rfind(kDbusAddressArg, 0) == 0)
            address = arg.substr(sizeof kDbusAddressArg - 1);
    }

    // The report is opened before anything can fail, so even a bus failure leaves a "start" line.
    StandinReport report(name);
    Json::Value start;
    start["argv"] = args;
    const char* preload = getenv("LD_PRELOAD");
    start["ld_preload"] = preload ? Json::Value(preload) : Json::Value();
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0) {
        start["rlimit_as"]["soft"] = limitValue(limit.rlim_cur);
        start["rlimit_as"]["hard"] = limitValue(limit.rlim_max);
    }
    report.write("start", start);

    QarnBusDispatcher dispatcher;
    theDispatcher = &dispatcher;
    // libdbus thread support must be set up before any connection is made.
    dbus_threads_init_default();
    DBus::default_dispatcher = &dispatcher;
    // No SA_RESTART flag is set, so a signal can interrupt a blocking wait and let the loop check
    // the flags.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);

    std::unique_ptr<DBus::Connection> connection;
    try {
        connection = velkConnectBus(address);
    } catch (const DBus::Error& e) {
        Json::Value line;
        line["error"] = e.what();
        report.write("dbus_failed", line);
        // Bus connection failure ends with 225, and a refused name ends with 226 below; neither
        // runs the configuration.
        return 225;
    }

    Standin standin(name, report);
    VelkSupervisorClient supervisor(*connection);
    standin.load(supervisor);
    if (standin.stayOffBus()) {
        report.write("off_bus");
    } else {
        try {
            // DO_NOT_QUEUE makes the request fail when another process already owns the name,
            // instead of waiting in line for it.
            connection->request_name(("com.qarn.velk.Core." + name).c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE);
        } catch (const DBus::Error& e) {
            Json::Value line;
            line["error"] = e.what();
            report.write("name_failed", line);
            return 226;
        }
        standin.serve(*connection);
        report.write("on_bus");
    }

    bool frozenReported = false;
    // SIGUSR1 is the only way out of this loop. The return status 0 is the normal exit.
    while (!exitPending) {
        if (standin.frozen()) {
            // Hung as far as the bus can tell; an exit request still ends it.
            if (!frozenReported)
                report.write("frozen");
            frozenReported = true;
            // While frozen, the bus is not dispatched and pending SIGHUPs are not handled; the
            // flag is only checked every 50 ms.
            usleep(50000);
            continue;
        }
        dispatcher.do_iteration();
        // A reload is skipped when an exit request arrived in the same iteration, so the loop ends
        // without fetching the configuration again.
        if (reloadPending && !exitPending) {
            reloadPending = 0;
            report.write("sighup");
            standin.reloaded();
            standin.load(supervisor);
        }
    }
    report.write("exit_request");
    return 0;
}
