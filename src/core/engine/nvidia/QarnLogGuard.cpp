/*
 * Holds the logger's mutex from construction to destruction, so that one guard composes one line
 * in the shared stream. The five-argument form also flushes that line when it is destroyed, using
 * the level, syslog flag and caller location it stored.
 */
#include "QarnLogGuard.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

QarnLogGuard::QarnLogGuard(QarnLogger* logger)
    : _logger(logger), _flushOnExit(false), _loggerLevel(0), _noSyslog(false), _file(nullptr), _line(0) {
    _logger->mutex().lock();
}

QarnLogGuard::QarnLogGuard(QarnLogger* logger, QarnLoggerLevel loggerLevel, bool noSyslog, const char* file,
                           int line)
    : _logger(logger),
      _flushOnExit(true),
      _loggerLevel(loggerLevel),
      _noSyslog(noSyslog),
      _file(file),
      _line(line) {
    _logger->mutex().lock();
}

QarnLogGuard::~QarnLogGuard() {
    // The flush comes before the unlock, so no other thread's text can enter the stream between
    // the line and its flush.
    if (_flushOnExit) {
        _logger->stream().flush(_loggerLevel, _noSyslog, _file, _line);
    }
    _logger->mutex().unlock();
}

void QarnLogGuard::flushStream(QarnLoggerLevel loggerLevel, bool noSyslog, const char* file, int line) {
    _logger->stream().flush(loggerLevel, noSyslog, file, line);
}

std::ostream& QarnLogGuard::getStdStream() {
    return _logger->stream();
}

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
