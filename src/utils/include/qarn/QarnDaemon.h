// Start-up services of a classic Unix daemon: detaching with the standard descriptors redirected to
// log files, opening a log file for appending, and the terminate handler for escaped exceptions.
#pragma once

#include <string>

// Opens `path` write-only for appending, creating it with mode 0644. Not close-on-exec: the result
// may become a standard descriptor that children inherit. Returns -1 with errno set on failure.
int qarnOpenFile(const char* path);

// Forks twice with a new session between, so the caller's terminal is gone for good; the parents end
// with _exit(0) and only the daemon returns. In the daemon every descriptor is closed, then 0 is
// /dev/null, 1 the log file (or /dev/null when `logFile` is empty) and 2 the error file (or the
// same as 1 when `errorFile` is empty); the working directory is "/" and the umask 0. Returns false
// after a failure, which has been reported to syslog. Call it before any thread is started.
bool qarnDaemonizeAndSetup(const std::string& logFile, const std::string& errorFile);

// The same, except that the calling process does not end at once: it closes its descriptors
// (releasing a PID file lock it holds; the daemon returns only after that) and waits, up to
// `verdictTimeoutMs`, for the daemon's verdict
// (qarnDaemonVerdict), then ends with status 0 when the daemon reported success, 1 otherwise (also
// when the daemon ended first or the time ran out). `*verdictFd` receives the daemon's end of it.
bool qarnDaemonizeAndSetup(const std::string& logFile, const std::string& errorFile, int* verdictFd,
                           int verdictTimeoutMs = 30000);

// In the daemon: tells the waiting launcher whether start-up succeeded and closes `verdictFd`.
void qarnDaemonVerdict(int verdictFd, bool success);

// For std::set_terminate: logs the exception that escaped (a fatal line on the error descriptor),
// then aborts.
[[noreturn]] void qarnTerminateHandler();
