// Holds the plug-in logger's mutex while one line is composed, so that lines of different threads
// never mix. Not reentrant: never nest two guards on one thread.
#pragma once

#include <ostream>

#include "QarnNvidiaLogger.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

class QarnLogGuard {
public:
    // The user flushes explicitly with flushStream.
    explicit QarnLogGuard(QarnLogger* logger);
    // Flushes with these values when the guard is destroyed.
    QarnLogGuard(QarnLogger* logger, QarnLoggerLevel loggerLevel, bool noSyslog, const char* file, int line);
    ~QarnLogGuard();

    QarnLogGuard(const QarnLogGuard&) = delete;
    QarnLogGuard& operator=(const QarnLogGuard&) = delete;

    void flushStream(QarnLoggerLevel loggerLevel, bool noSyslog, const char* file, int line);
    std::ostream& getStdStream();

private:
    QarnLogger* _logger;
    bool _flushOnExit;
    QarnLoggerLevel _loggerLevel;
    bool _noSyslog;
    const char* _file;
    int _line;
};

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
