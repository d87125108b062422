#include "QarnNvidiaLogger.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

void QarnLogger::QarnOStream::flush(QarnLoggerLevel loggerLevel, bool noSyslog, const char* file, int line) {
    const std::string text = str();
    if (text.empty()) {
        return;
    }
    const int fileDescriptor = (loggerLevel & 0x21) != 0 ? qarnErrorFileDescriptor : qarnLoggerFileDescriptor;
    qarnLoggerPuts(fileDescriptor, noSyslog, loggerLevel, file, line, "%s", text.c_str());
    str(std::string());
    clear();
    // A manipulator left behind by one line (std::hex, a precision) must not change the next one.
    static const std::ostringstream pristine;
    copyfmt(pristine);
}

QarnLogger* getQarnLogger() {
    static QarnLogger logger;
    return &logger;
}

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
