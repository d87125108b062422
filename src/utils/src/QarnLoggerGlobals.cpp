// The logger's process-wide settings. Exported so that every program and plug-in
// in the process shares one copy; set once at start-up, before any thread logs.
#include <qarn/QarnLogger.h>

extern "C" {
int qarnLoggerFileDescriptor = 1;
int qarnErrorFileDescriptor = 2;
}

bool qarnEnableLogToSyslog = false;
std::string qarnLogPrefixToken;
std::string qarnLogAppName;
