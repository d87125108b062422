// The NVENC forms live apart so that code that reports only encoder failures needs no CUDA driver.
#include <unistd.h>

#include "QarnLogGuard.h"
#include "QarnNvidiaFatal.h"
#include "QarnNvidiaFatalReport.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

void qarnNvencExitMessageFatal(const std::string& processorId, const std::string& message,
                               const char* statusName, const char* statusText, const char* file, int line) {
    // Uses the non-flushing guard, so the line is flushed explicitly at Fatal level before _exit.
    // _exit runs no destructors, so the guard never unlocks.
    QarnLogGuard guard(getQarnLogger());
    std::ostream& stream = guard.getStdStream();
    qarnWriteProcessorPrefix(stream, processorId);
    stream << "NVENC exit message : " << message << ", code " << qarnTextOrNull(statusName) << ", "
           << qarnTextOrNull(statusText);
    guard.flushStream(QarnLogFatal | QARN_NVCSDK_LOG_MODULE, false, file, line);
    // _exit ends the process at once, without atexit handlers and without flushing stdio buffers,
    // which is why the explicit flush must come first.
    _exit(QARN_EXIT_NVENC);
}

void qarnNvencApiFatal(const std::string& processorId, const char* callText, const char* statusName,
                       const char* statusText, const char* file, int line) {
    QarnLogGuard guard(getQarnLogger());
    std::ostream& stream = guard.getStdStream();
    qarnWriteProcessorPrefix(stream, processorId);
    // Same layout as the exit message above, but it names the failing call's text. Both functions
    // end with the NVENC exit status.
    stream << "NVENC API call \"" << callText << "\" returned code " << qarnTextOrNull(statusName) << ", "
           << qarnTextOrNull(statusText);
    guard.flushStream(QarnLogFatal | QARN_NVCSDK_LOG_MODULE, false, file, line);
    _exit(QARN_EXIT_NVENC);
}

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
