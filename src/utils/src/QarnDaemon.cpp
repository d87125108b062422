// Daemon start-up: double fork, standard descriptors on the log files; terminate handler.
#include <qarn/QarnDaemon.h>
#include <qarn/QarnLogger.h>

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <typeinfo>

namespace {

// The standard descriptors are gone at this point, so failures go to syslog: "<what>: %m", or with
// the prefix token "qarn@<token> <what>: %m" ("... <what> \"<path>\": %m" when a path is given).
void reportFailure(const char* what, const char* path = nullptr) {
    if (qarnLogPrefixToken.empty())
        syslog(LOG_ERR, "%s: %m", what);
    else if (path)
        syslog(LOG_ERR, "qarn@%s %s \"%s\": %m", qarnLogPrefixToken.c_str(), what, path);
    else
        syslog(LOG_ERR, "qarn@%s %s: %m", qarnLogPrefixToken.c_str(), what);
}

// Every descriptor except `keep` (-1: none).
void closeAllDescriptors(int keep = -1) {
    bool closed = keep < 0
                      ? close_range(0, ~0U, 0) == 0
                      : (keep == 0 || close_range(0, keep - 1, 0) == 0) && close_range(keep + 1, ~0U, 0) == 0;
    if (closed)  // older kernels: ENOSYS, so close one by one
        return;
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0)
        limit = 8192;
    for (long fd = 0; fd < limit; ++fd)
        if (fd != keep)
            close(static_cast<int>(fd));
}

// The launcher's side: releases what it holds (the PID file lock among it),
// lets the daemon go on, then waits for the daemon's one byte, '1' for success.
[[noreturn]] void awaitVerdict(int fd, int timeoutMs) {
    closeAllDescriptors(fd);
    const char go = 'g';
    while (write(fd, &go, 1) < 0 && errno == EINTR) {
    }
    struct pollfd wait = {fd, POLLIN, 0};
    char verdict = 0;
    int ready;
    while ((ready = poll(&wait, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready > 0 && read(fd, &verdict, 1) == 1 && verdict == '1')
        _exit(0);
    _exit(1);
}

// The daemon's side: waits until the launcher has let go of its descriptors
// (or has gone), so that the PID file's lock is free to take.
void awaitLauncher(int fd, int timeoutMs) {
    struct pollfd wait = {fd, POLLIN, 0};
    int ready;
    while ((ready = poll(&wait, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    char go;
    if (ready > 0 && read(fd, &go, 1) < 0) {
        // The launcher has gone: nothing of it is held any more.
    }
}

}  // namespace

int qarnOpenFile(const char* path) {
    return open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
}

bool qarnDaemonizeAndSetup(const std::string& logFile, const std::string& errorFile) {
    return qarnDaemonizeAndSetup(logFile, errorFile, nullptr);
}

bool qarnDaemonizeAndSetup(const std::string& logFile, const std::string& errorFile, int* verdictFd,
                           int verdictTimeoutMs) {
    int verdict[2] = {-1, -1};
    if (verdictFd && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, verdict) != 0) {
        reportFailure("Unable to create the start-up pipe");
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        reportFailure("First fork failed");
        return false;
    }
    if (pid > 0) {
        if (verdictFd) {
            close(verdict[1]);
            awaitVerdict(verdict[0], verdictTimeoutMs);
        }
        _exit(0);
    }
    if (verdictFd) {
        close(verdict[0]);
        *verdictFd = verdict[1];
    }

    if (setsid() < 0)
        return false;

    pid = fork();
    if (pid < 0) {
        reportFailure("Second fork failed");
        return false;
    }
    if (pid > 0)
        _exit(0);

    umask(0);
    if (chdir("/") != 0) {
        // Staying in the old directory is harmless; nothing relies on it.
    }

    // A syslog connection opened earlier would otherwise keep a stale descriptor number that a file
    // opened later can take over; syslog reconnects on its next use.
    closelog();
    closeAllDescriptors(verdictFd ? *verdictFd : -1);

    // Lowest free numbers: /dev/null becomes 0, the log file 1, the error file 2.
    if (open("/dev/null", O_RDONLY) < 0) {
        reportFailure("Unable to open /dev/null");
        return false;
    }
    if (!logFile.empty()) {
        if (qarnOpenFile(logFile.c_str()) < 0) {
            reportFailure("Unable to open log output file", logFile.c_str());
            return false;
        }
    } else if (dup(0) < 0) {
        reportFailure("Unable to dup input descriptor");
        return false;
    }
    if (!errorFile.empty()) {
        if (qarnOpenFile(errorFile.c_str()) < 0) {
            reportFailure("Unable to open error output file", errorFile.c_str());
            return false;
        }
    } else if (dup(1) < 0) {
        reportFailure("Unable to dup output descriptor");
        return false;
    }
    if (verdictFd)
        awaitLauncher(*verdictFd, verdictTimeoutMs);
    return true;
}

void qarnDaemonVerdict(int verdictFd, bool success) {
    if (verdictFd < 0)
        return;
    const char verdict = success ? '1' : '0';
    while (write(verdictFd, &verdict, 1) < 0 && errno == EINTR) {
    }
    close(verdictFd);
}

void qarnTerminateHandler() {
    // Without a current exception (std::terminate called directly) a rethrow would terminate again.
    if (std::current_exception()) {
        try {
            throw;
        } catch (const std::exception& e) {
            QARN_FTL("Unhandled exception:\t%s", e.what());
        } catch (...) {
            const std::type_info* type = abi::__cxa_current_exception_type();
            const char* name = type ? type->name() : "";
            if (*name == '*')
                ++name;
            QARN_FTL("Detected unknown exception of type \"%s\"", name);
        }
    }
    abort();
}
