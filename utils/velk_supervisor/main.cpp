// velk_supervisor: keeps one transcoder process per configured instance.
#include <fcntl.h>
#include <qarn/QarnDaemon.h>
#include <qarn/QarnLogger.h>
#include <qarn/QarnPidFile.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include "ServiceNotify.h"
#include "SupervisorCommandLine.h"
#include "SupervisorConfig.h"
#include "SupervisorSignals.h"
#include "WebServer.h"
#include "dbus/QarnBusDispatcher.h"
#include "dbus/QarnDBus.h"
#include "handover/HandoverFile.h"
#include "handover/HandoverRequest.h"
#include "handover/PreviousChildren.h"
#include "handover/SupervisorHandover.h"
#include "process/SpawnThread.h"
#include "process/VelkManager.h"
#include "video/VideoControl.h"
#include "video/VideoRouter.h"

namespace {

const char* const kSupervisorBusName = "com.qarn.velk.Supervisor";

// Created after daemonising, which closes every descriptor (the dispatcher owns one).
std::unique_ptr<QarnBusDispatcher> dispatcher;
std::unique_ptr<WebServer> webServer;

// Opens a log descriptor for appending; writes the open-failure message and returns -1 on failure.
int openLogFile(const std::string& path, const char* purpose) {
    int fd = qarnOpenFile(path.c_str());
    if (fd < 0) {
        std::cerr << "Cannot open file \"" << path << "\" for " << purpose << " output " << strerror(errno)
                  << std::endl;
        return -1;
    }
    std::cout << (purpose[0] == 'l' ? "Log" : "Error") << " output will send to \"" << path << "\""
              << std::endl;
    // The instances get their own log arguments; they need not inherit this descriptor.
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return fd;
}

// Under systemd both log descriptors may already be the journal; a syslog copy
// would put every line there twice.
void keepOneLogStream() {
    if (qarnEnableLogToSyslog && qarnIsJournalStream(qarnLoggerFileDescriptor) &&
        qarnIsJournalStream(qarnErrorFileDescriptor)) {
        qarnEnableLogToSyslog = false;
        QARN_INF("Log output goes to the journal; syslog copies are left out");
    }
}

// The D-Bus dispatch loop, on a thread of its own: the main thread is the one
// that forks every instance and executes a hand-over (process/SpawnThread.h).
// A D-Bus error ends the loop and the supervisor, as the loop's end did.
class DispatchThread {
public:
    DispatchThread(QarnBusDispatcher& dispatcher, SpawnThread& mainThread)
        : _dispatcher(dispatcher), _mainThread(mainThread) {}
    ~DispatchThread() { stop(); }

    void start() {
        if (_thread.joinable()) {
            return;
        }
        _run = true;
        _thread = std::thread([this] {
            while (_run) {
                try {
                    _dispatcher.do_iteration();
                } catch (const DBus::Error& e) {
                    QARN_WRN("DBUS EXCEPTION: %s", e.what());
                    dbusInProcess = 0;
                    _mainThread.wake();
                    return;
                }
            }
        });
    }
    void stop() {
        _run = false;
        _dispatcher.wake();
        if (_thread.joinable()) {
            _thread.join();
        }
    }

private:
    QarnBusDispatcher& _dispatcher;
    SpawnThread& _mainThread;
    std::atomic<bool> _run{false};
    std::thread _thread;
};

// The deadline of an exit request: the process manager's.
const std::chrono::seconds kExitDeadline(10);

}  // namespace

int main(int argc, char** argv) {
    SupervisorCommandLine commandLine;
    int status = parseSupervisorCommandLine(argc, argv, commandLine, std::cout, std::cerr);
    if (status >= 0) {
        return status;
    }
    if (commandLine.requestReexec) {
        return HandoverRequest::request(RunFile::defaultPath(), std::chrono::seconds(60), std::cout,
                                        std::cerr);
    }
    // Started by a hand-over: the same process, already a daemon if it was one.
    const bool handedOver = !commandLine.handoverStatePath.empty();
    auto options = std::make_shared<SupervisorOptions>(commandLine.options);

    if (!commandLine.pidFilePath.empty() && !qarnCreatePidFileA(commandLine.pidFilePath.c_str())) {
        return 1;
    }

    if (commandLine.daemonize && handedOver) {
        // The descriptors are set up; the PID file's lock went with the exec.
        if (!commandLine.pidFilePath.empty() && !qarnCreatePidFileA(commandLine.pidFilePath.c_str())) {
            return 1;
        }
    } else if (commandLine.daemonize) {
        std::cout << "Launch daemon..." << std::endl;
        // The launcher ends only once the daemon holds the PID file (its
        // verdict comes through a pipe), so the file never names a process
        // that has gone; waiting, it releases the lock it took above.
        const bool pidFile = !commandLine.pidFilePath.empty();
        int verdictFd = -1;
        if (!qarnDaemonizeAndSetup(options->logFile, options->errorFile, pidFile ? &verdictFd : nullptr)) {
            return 1;
        }
        if (pidFile) {
            const bool locked = qarnCreatePidFileA(commandLine.pidFilePath.c_str());
            qarnDaemonVerdict(verdictFd, locked);
            if (!locked) {
                return 1;
            }
        }
    } else {
        int logFd = -1;
        if (!options->logFile.empty()) {
            logFd = openLogFile(options->logFile, "log");
            if (logFd < 0) {
                return 1;
            }
            qarnLoggerFileDescriptor = logFd;
        }
        if (!options->errorFile.empty()) {
            int errorFd = openLogFile(options->errorFile, "error");
            if (errorFd < 0) {
                return 1;
            }
            qarnErrorFileDescriptor = errorFd;
        } else if (logFd >= 0) {
            qarnErrorFileDescriptor = logFd;
        }
    }

    keepOneLogStream();
    std::set_terminate(qarnTerminateHandler);

    // Every instance is forked on this thread, which also executes a hand-over.
    SpawnThread mainThread;
    mainThread.install();
    dispatcher = std::make_unique<QarnBusDispatcher>();
    // Disarmed on every way out of main, before the descriptor they wake is closed.
    struct SignalsArmed {
        ~SignalsArmed() { disarmSignals(); }
    } signalsArmed;
    if (!installTerminationSignals(mainThread.wakeFd()) || !installReloadSignal(mainThread.wakeFd()) ||
        !installHandoverSignal(mainThread.wakeFd())) {
        return 1;
    }
    // A hand-over's exec left them blocked; what came meanwhile arrives now.
    blockSupervisorSignals(false);

    SupervisorHandover handover(argc, argv, HandoverFile::defaultPath());
    Json::Value handoverState;
    std::string handoverError;
    const bool haveHandoverState =
        handedOver && HandoverFile::take(commandLine.handoverStatePath, handoverState, handoverError);

    auto supervisorConfig = std::make_shared<SupervisorConfig>(commandLine.configFilePath);

    // The main thread dispatches this connection; the statistics rounds call
    // the instances on one of their own, each call with a deadline.
    qarnDBusSetup(dispatcher.get());
    std::unique_ptr<DBus::Connection> connection;
    try {
        connection = std::make_unique<DBus::Connection>(qarnDBusConnect(options->dbusAddress));
    } catch (const DBus::Error& e) {
        QARN_FTL("Cannot connect to D-Bus \"%s\": %s", options->dbusAddress.c_str(), e.what());
        return 1;
    } catch (...) {
        QARN_FTL("Cannot connect to D-Bus \"%s\"", options->dbusAddress.c_str());
        return 1;
    }
    // Flags 0: a name owned elsewhere leaves this request queued, which is not an error.
    try {
        connection->request_name(kSupervisorBusName, 0);
    } catch (const DBus::Error& e) {
        QARN_FTL("Cannot request D-Bus name \"%s\": %s", kSupervisorBusName, e.what());
        return 1;
    } catch (...) {
        QARN_FTL("Cannot request D-Bus name \"%s\"", kSupervisorBusName);
        return 1;
    }

    webServer = std::make_unique<WebServer>(connection.get(), supervisorConfig, options);
    // A spawn that no retry can mend ends the supervisor from here, in order.
    webServer->velkManager().setFatalHandler(requestFatalStop);

    if (handedOver) {
        if (haveHandoverState && webServer->adoptHandover(handoverState, handoverError)) {
            QARN_INF("Took over %u instances from the previous program image",
                     handoverState["instances"].size());
        } else {
            QARN_ERR(
                "The hand-over state cannot be used (%s): the instances of the previous program image are "
                "asked to exit and started again",
                handoverError.c_str());
            PreviousChildren::endAll(kExitDeadline);
        }
    }

    if (!commandLine.noNvml) {
        if (!initNVMLWorkstation()) {
            QARN_FTL("Cannot initialize NVML!");
            webServer.reset();  // before the connection it is registered on
            return 1;
        }
        if (!webServer->getVideoRouter()->nvidiaStartup()) {
            QARN_FTL("Failed to start up Nvidia Video Router");
            webServer.reset();
            return 1;
        }
    }

    webServer->start(commandLine.listenAddress, commandLine.legacyWebServer);
    handover.announce(handedOver);
    DispatchThread dispatchThread(*dispatcher, mainThread);
    dispatchThread.start();

    while (dbusInProcess) {
        mainThread.serve(SpawnThread::Clock::now() + std::chrono::seconds(1));
        if (!dbusInProcess) {
            break;
        }
        if (takeReloadRequest()) {
            webServer->reload();
        }
        if (takeHandoverRequest()) {
            handover.run(
                *webServer, mainThread, [&] { dispatchThread.stop(); }, [&] { dispatchThread.start(); });
        }
    }
    ServiceNotify::stopping();

    // The signal handler leaves the stop request to this thread. The flush
    // runs beside it: a restart in progress may wait for this thread's spawn,
    // and the dispatch thread keeps answering instances that fetch their
    // configuration while they are asked to exit.
    webServer->stop();
    std::atomic<bool> flushed{false};
    bool reaped = false;
    std::thread flusher([&] {
        reaped = webServer->flushSupervisor();
        flushed = true;
        mainThread.wake();
    });
    while (!flushed) {
        mainThread.serve(SpawnThread::Clock::now() + std::chrono::seconds(1));
    }
    flusher.join();
    mainThread.close();
    dispatchThread.stop();
    handover.removeRunFile();
    webServer.reset();
    // Closed first: a connected one would release its bus name on the way out,
    // a blocking call that a stopped bus daemon holds for the library's 25 s.
    // The bus drops the name with the connection anyway.
    connection->disconnect();
    connection.reset();
    return reaped && !fatalStopRequested() ? 0 : 1;
}
