// The plug-in's own stream logger. Lines are composed in one string stream under the logger's mutex
// (see QarnLogGuard) and handed whole to the host's qarnLoggerPuts. One instance per plug-in.
#pragma once

#include <mutex>
#include <sstream>

#include "QarnNvidiaBuild.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

class QarnLogger {
public:
    class QarnOStream : public std::ostringstream {
    public:
        // Writes the composed text as one log line (error and fatal levels to the error descriptor,
        // the rest to the log descriptor) and empties the stream, formatting flags included. An empty
        // stream writes nothing. The caller holds the logger's mutex.
        void flush(QarnLoggerLevel loggerLevel, bool noSyslog, const char* file, int line);
    };

    QarnOStream& stream() { return _stream; }
    std::mutex& mutex() { return _mutex; }

private:
    QarnOStream _stream;  // guarded by _mutex
    std::mutex _mutex;
};

// The single logger of this plug-in, created on first use.
QarnLogger* getQarnLogger();

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
