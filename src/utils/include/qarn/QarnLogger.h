// The process-wide logger shared by every program and plug-in of the system.
// One call formats one line and hands it to the given descriptor with a single
// write; there is no queue, no lock and no level threshold. A line is at most 4096 bytes: a longer
// one is cut inside its message and keeps its ending ("\n", or the colour reset and "\n" on a
// terminal). The caller's errno is left unchanged.
#pragma once

#include <cstdint>
#include <string>

typedef uint32_t QarnLoggerLevel;

// Severities (bits 0-27, compared for equality).
enum : uint32_t {
    QarnLogError = 1,
    QarnLogWarning = 2,
    QarnLogInfo = 4,
    QarnLogDebug = 8,
    QarnLogTrace = 16,
    QarnLogFatal = 32,
};

// Module tags (bits 28-30); the first set bit in this order wins. Bit 31 is ignored.
enum : uint32_t {
    QarnLogModuleNvcsdk82 = 0x10000000,
    QarnLogModuleNvcsdk121 = 0x20000000,
    QarnLogModuleNvmlCuda120 = 0x40000000,
};

// The plug-ins take these from the process that loaded them, so they keep plain C names.
extern "C" {
extern int qarnLoggerFileDescriptor;  // ordinary lines; 1 at start
extern int qarnErrorFileDescriptor;   // error and fatal lines; 2 at start
void qarnLoggerPuts(int fileDescriptor, bool noSyslog, QarnLoggerLevel loggerLevel, const char* file,
                    int line, const char* fmt, ...) __attribute__((format(printf, 6, 7)));
}

extern bool qarnEnableLogToSyslog;      // copy every line to syslog
extern std::string qarnLogPrefixToken;  // when set, lines start with "qarn@<token> "
extern std::string qarnLogAppName;      // for host programs; the logger never reads it

// Whether `fileDescriptor` is the journal stream that systemd connected a
// service's standard output to ("JOURNAL_STREAM"). A program whose lines already
// reach the journal there need not copy them to syslog as well.
bool qarnIsJournalStream(int fileDescriptor);

// Errors and fatal lines go to the error descriptor, everything else to the log descriptor.
#define QARN_LOG(level, ...)                                                                          \
    qarnLoggerPuts((((level)&0x21) != 0) ? qarnErrorFileDescriptor : qarnLoggerFileDescriptor, false, \
                   (QarnLoggerLevel)(level), __FILE__, __LINE__, __VA_ARGS__)

#define QARN_ERR(...) QARN_LOG(QarnLogError, __VA_ARGS__)
#define QARN_WRN(...) QARN_LOG(QarnLogWarning, __VA_ARGS__)
#define QARN_INF(...) QARN_LOG(QarnLogInfo, __VA_ARGS__)
#define QARN_DBG(...) QARN_LOG(QarnLogDebug, __VA_ARGS__)
#define QARN_TRS(...) QARN_LOG(QarnLogTrace, __VA_ARGS__)
#define QARN_FTL(...) QARN_LOG(QarnLogFatal, __VA_ARGS__)
