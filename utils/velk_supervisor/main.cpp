// velk_supervisor: keeps one transcoder process per configured instance.
#include <fcntl.h>
#include <qarn/QarnDaemon.h>
#include <qarn/QarnLogger.h>
#include <qarn/QarnPidFile.h>

#include <atomic>
#include <cerrno>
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

// Instances told to exit may still be fetching their configuration: keep
// answering them while the flush waits for their exits, so that none of them
// (and so the shutdown) waits for the bus time-out.
bool flushWhileDispatching() {
    std::atomic<bool> flushed{false};
    bool reaped = false;
    std::thread flusher([&] {
        reaped = webServer->flushSupervisor();
        flushed = true;
        dispatcher->wake();
    });
    while (!flushed) {
        try {
            dispatcher->do_iteration();
        } catch (const DBus::Error& e) {
            QARN_WRN("DBUS EXCEPTION: %s", e.what());
            break;
        }
    }
    flusher.join();
    return reaped;
}

}  // namespace

int main(int argc, char** argv) {
    SupervisorCommandLine commandLine;
    int status = parseSupervisorCommandLine(argc, argv, commandLine, std::cout, std::cerr);
    if (status >= 0) {
        return status;
    }
    auto options = std::make_shared<SupervisorOptions>(commandLine.options);

    if (!commandLine.pidFilePath.empty() && !qarnCreatePidFileA(commandLine.pidFilePath.c_str())) {
        return 1;
    }

    if (commandLine.daemonize) {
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

    dispatcher = std::make_unique<QarnBusDispatcher>();
    // Disarmed on every way out of main, before the dispatcher they wake is destroyed.
    struct SignalsArmed {
        ~SignalsArmed() { disarmSignals(); }
    } signalsArmed;
    if (!installTerminationSignals(dispatcher.get()) || !installReloadSignal(dispatcher.get())) {
        return 1;
    }

    auto supervisorConfig = std::make_shared<SupervisorConfig>(commandLine.configFilePath);

    // The main thread dispatches while other threads call instances and create
    // proxies on the same connection.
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

    while (dbusInProcess) {
        try {
            dispatcher->do_iteration();
        } catch (const DBus::Error& e) {
            QARN_WRN("DBUS EXCEPTION: %s", e.what());
            break;
        }
        if (takeReloadRequest()) {
            webServer->reload();
        }
    }
    ServiceNotify::stopping();

    // The signal handler leaves the stop request to this thread.
    webServer->stop();
    bool reaped = flushWhileDispatching();
    webServer.reset();
    connection.reset();
    return reaped ? 0 : 1;
}
