// Daemon start-up: double fork, standard descriptors on the log files; terminate handler.
#include <qarn/QarnDaemon.h>
#include <qarn/QarnLogger.h>

#include <cxxabi.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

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

void closeAllDescriptors() {
    if (close_range(0, ~0U, 0) == 0)  // older kernels: ENOSYS, so close one by one
        return;
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0)
        limit = 8192;
    for (long fd = 0; fd < limit; ++fd)
        close(static_cast<int>(fd));
}

}  // namespace

int qarnOpenFile(const char* path) {
    return open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
}

bool qarnDaemonizeAndSetup(const std::string& logFile, const std::string& errorFile) {
    pid_t pid = fork();
    if (pid < 0) {
        reportFailure("First fork failed");
        return false;
    }
    if (pid > 0)
        _exit(0);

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
    closeAllDescriptors();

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
    return true;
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
