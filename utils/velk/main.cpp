// velk: the transcoder. Keeps the supervisor's contract (command line, D-Bus names and calls,
// SIGHUP reload, SIGUSR1 exit, exit statuses) and runs the pipeline its configuration document
// describes. The main thread dispatches D-Bus (statistics, configuration, GPU load) and steers the
// pipeline; each input has a reader thread that drives the engines of its stream processors.
#include <dbus-c++/dbus.h>
#include <dbus/dbus.h>
#include <qarn/QarnDaemon.h>
#include <qarn/QarnLogger.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "Transcoder.h"
#include "VelkBus.h"
#include "VelkCommandLine.h"
#include "VelkConfig.h"
#include "VelkCoreService.h"
#include "VelkStatistics.h"
#include "dbus/QarnBusDispatcher.h"

namespace {

enum ExitStatus { kDone = 0, kFailed = 1, kBusFailed = 225, kNameFailed = 226 };

// From SIGUSR1 to the outputs given up: within the 10 s the supervisor waits before SIGKILL.
constexpr int64_t kOutputsExitUs = 7000000;
// What a finished pipeline's outputs may take to write what they hold and their trailers.
constexpr int64_t kOutputsFinishUs = 10000000;

QarnBusDispatcher* theDispatcher = nullptr;
volatile sig_atomic_t reloadPending = 0;
volatile sig_atomic_t exitPending = 0;

void onSignal(int signo) {
    if (signo == SIGHUP) {
        reloadPending = 1;
    } else {
        exitPending = 1;
    }
    if (theDispatcher != nullptr) {
        theDispatcher->wake();
    }
}

int64_t monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool openLogs(const VelkCommandLine& commandLine) {
    qarnLogPrefixToken = commandLine.logToken;
    if (commandLine.syslog) {
        openlog("velk", LOG_PID, LOG_DAEMON);
        qarnEnableLogToSyslog = true;
    }
    int logFd = -1;
    if (commandLine.logFile) {
        std::string path = commandLine.logFilePath;
        if (path.empty()) {
            path = commandLine.defaultLogFilePath();
            mkdir("/tmp/qarn", 0755);
        }
        logFd = qarnOpenFile(path.c_str());
        if (logFd < 0) {
            QARN_ERR("Cannot open the log file \"%s\": %m", path.c_str());
            return false;
        }
        qarnLoggerFileDescriptor = logFd;
        qarnErrorFileDescriptor = logFd;
    }
    if (!commandLine.errorFilePath.empty()) {
        const int errorFd = qarnOpenFile(commandLine.errorFilePath.c_str());
        if (errorFd < 0) {
            QARN_ERR("Cannot open the error file \"%s\": %m", commandLine.errorFilePath.c_str());
            return false;
        }
        qarnErrorFileDescriptor = errorFd;
    }
    return true;
}

// Fetches and reads the document; false (after its one error line, and with `error` set) when it
// cannot be used.
bool fetchConfig(VelkSupervisorClient& supervisor, const VelkCommandLine& commandLine, VelkConfig& config,
                 std::string& error) {
    std::string text;
    try {
        text = supervisor.getJsonVelkConfig(commandLine.name);
    } catch (const DBus::Error& failure) {
        error = std::string("cannot fetch the configuration: ") + failure.what();
        QARN_ERR("Cannot fetch the configuration: %s (name_id=%s)", failure.what(), commandLine.name.c_str());
        return false;
    }
    if (!readVelkConfig(text, commandLine.engineEncodesAv1(), config, error)) {
        QARN_ERR("Configuration: %s (name_id=%s)", error.c_str(), commandLine.name.c_str());
        return false;
    }
    return true;
}

// The main loop's state: the pipeline, what the next one will be, and the GPU load last reported.
class Velk {
public:
    Velk(const VelkCommandLine& commandLine, VelkSupervisorClient& supervisor, const EnginePlugin& plugin)
        : _commandLine(commandLine),
          _supervisor(supervisor),
          _plugin(plugin),
          _statistics(commandLine.name, _progress, monotonicUs()) {}

    std::string statistics() const { return _statistics.document(_reloads, monotonicUs()); }

    void start(const VelkConfig& config) {
        _transcoder.reset(new Transcoder(
            config, _plugin, _commandLine.pciBusId, _commandLine.name, _progress,
            [] { theDispatcher->wake(); }, &_timelineEnds));
        _statistics.attach(_transcoder.get());
        _transcoder->start();
        _reported = false;
    }

    // Returns the exit status once the process is to end, else -1.
    int step(QarnBusDispatcher& dispatcher) {
        dispatcher.do_iteration();
        if (exitPending && !_exiting) {
            QARN_INF("Exit requested: draining (name_id=%s)", _commandLine.name.c_str());
            _exiting = true;
            _exitRequestedUs = monotonicUs();
            _transcoder->stop();
        }
        if (reloadPending && !_exiting) {
            reloadPending = 0;
            reload();
        }
        if (_transcoder->failed() && !_exiting) {
            _exiting = true;
            _status = kFailed;
            _transcoder->stop();
        }
        const int64_t now = monotonicUs();
        if (now - _lastTick >= 1000000) {
            _lastTick = now;
            _statistics.tick(now);
            reportLoad();
        }
        if (!_transcoder->done()) {
            return -1;
        }
        // Asked to exit, the outputs get what is left of the time the supervisor gives before SIGKILL.
        const int64_t deadline = _exitRequestedUs != 0
                                     ? std::max(_exitRequestedUs + kOutputsExitUs, monotonicUs() + 1000000)
                                     : monotonicUs() + kOutputsFinishUs;
        const bool complete = _transcoder->finish(deadline);
        if (_next && !_exiting) {
            start(*_next);
            _next.reset();
            return -1;
        }
        if (!complete && _status == kDone) {
            QARN_ERR("An output could not be completed (name_id=%s)", _commandLine.name.c_str());
            _status = kFailed;
        }
        QARN_INF("Finished, status %d (name_id=%s)", _status, _commandLine.name.c_str());
        return _status;
    }

private:
    void reload() {
        ++_reloads;
        VelkConfig config;
        std::string error;
        if (!fetchConfig(_supervisor, _commandLine, config, error)) {
            // A channel on air stays on air: the document it runs is still good.
            QARN_WRN("Reload refused, going on with the configuration in use (name_id=%s)",
                     _commandLine.name.c_str());
            _statistics.setConfigError(error);
            return;
        }
        _statistics.setConfigError(std::string());
        const VelkConfig& current = _next ? *_next : _transcoder->config();
        if (config.document == current.document) {
            QARN_INF("Configuration unchanged (name_id=%s)", _commandLine.name.c_str());
            return;
        }
        if (!_next && config.sameShape(_transcoder->config())) {
            QARN_INF("Configuration changed: new encoder settings (name_id=%s)", _commandLine.name.c_str());
            _transcoder->reconfigure(config);
            return;
        }
        QARN_INF("Configuration changed: restarting the pipeline (name_id=%s)", _commandLine.name.c_str());
        _next.reset(new VelkConfig(config));
        _transcoder->stop();
    }

    void reportLoad() {
        uint64_t load = 0;
        if (!_statistics.deviceLoad(load)) {
            return;
        }
        if (_reported && std::fabs(static_cast<double>(load) - static_cast<double>(_load)) <= 0.1 * _load) {
            return;
        }
        try {
            _supervisor.setDeviceLoad(_commandLine.name, load, 1);
        } catch (const DBus::Error& failure) {
            QARN_WRN("Cannot report the GPU load: %s (name_id=%s)", failure.what(),
                     _commandLine.name.c_str());
        }
        _reported = true;
        _load = load;
    }

    const VelkCommandLine& _commandLine;
    VelkSupervisorClient& _supervisor;
    const EnginePlugin& _plugin;
    std::atomic<uint64_t> _progress{0};
    VelkStatistics _statistics;
    std::unique_ptr<Transcoder> _transcoder;
    Transcoder::TimelineEnds _timelineEnds;  // kept across pipelines, so that stamps carry on
    int64_t _exitRequestedUs = 0;
    std::unique_ptr<VelkConfig> _next;  // a document of another shape, started once the pipeline is done
    int _reloads = 0;
    bool _exiting = false;
    int _status = kDone;
    int64_t _lastTick = 0;
    bool _reported = false;
    uint64_t _load = 0;
};

}  // namespace

int main(int argc, char** argv) {
    VelkCommandLine commandLine;
    std::string error;
    if (!parseVelkCommandLine(argc, argv, commandLine, error)) {
        std::fprintf(stderr, "velk: %s\n%s", error.c_str(), velkUsage());
        return kFailed;
    }
    if (commandLine.help) {
        std::fputs(velkUsage(), stdout);
        return kDone;
    }
    if (!openLogs(commandLine)) {
        return kFailed;
    }
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a write fail (the output backs off and retries); it does not end the channel.
    signal(SIGXFSZ, SIG_IGN);
    // libav*'s own chatter (encoder banners, every HLS segment) stays out of the instance's log.
    av_log_set_level(AV_LOG_WARNING);

    QarnBusDispatcher dispatcher;
    theDispatcher = &dispatcher;
    dbus_threads_init_default();
    DBus::default_dispatcher = &dispatcher;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::unique_ptr<DBus::Connection> connection;
    try {
        connection = velkConnectBus(commandLine.dbusAddress);
    } catch (const DBus::Error& failure) {
        QARN_ERR("Cannot connect to D-Bus \"%s\": %s (name_id=%s)", commandLine.dbusAddress.c_str(),
                 failure.what(), commandLine.name.c_str());
        return kBusFailed;
    }
    const std::string busName = "com.qarn.velk.Core." + commandLine.name;
    try {
        connection->request_name(busName.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE);
        // The binding does not tell "taken by another" from "ours": ask who owns it now.
        DBus::CallMessage call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner");
        DBus::MessageIter arguments = call.writer();
        arguments << busName;
        DBus::Message reply = connection->send_blocking(call);
        DBus::MessageIter answer = reply.reader();
        std::string owner;
        answer >> owner;
        if (owner != connection->unique_name()) {
            throw DBus::Error("org.freedesktop.DBus.Error.Failed", "another process owns it");
        }
    } catch (const DBus::Error& failure) {
        QARN_ERR("Cannot have the bus name \"%s\": %s (name_id=%s)", busName.c_str(), failure.what(),
                 commandLine.name.c_str());
        return kNameFailed;
    }

    VelkSupervisorClient supervisor(*connection);
    VelkConfig config;
    if (!fetchConfig(supervisor, commandLine, config, error)) {
        return kFailed;
    }
    EnginePlugin plugin;
    const std::string pluginPath = commandLine.enginePluginPath();
    if (!plugin.load(pluginPath, error)) {
        QARN_ERR("Cannot load the engine: %s (name_id=%s)", error.c_str(), commandLine.name.c_str());
        return kFailed;
    }
    QARN_INF("Engine %s, %zu input(s), %zu stream processor(s), %zu muxer(s) (pid=%d) (name_id=%s)",
             pluginPath.c_str(), config.inputs.size(), config.processors.size(), config.muxers.size(),
             static_cast<int>(getpid()), commandLine.name.c_str());

    int status = -1;
    {
        Velk velk(commandLine, supervisor, plugin);
        VelkCoreService core(*connection, [&velk] { return velk.statistics(); });
        velk.start(config);
        while (status < 0) {
            status = velk.step(dispatcher);
        }
    }
    return status;
}
