/*
 * Builds the single fatal log line for CUDA driver failures and for limits the decoder finds
 * itself, then ends the process with status 17. Each function asks the driver for the code's name
 * and text, writes the processor prefix and body under the logger guard, flushes at fatal level
 * with the caller's file and line, and calls _exit without returning.
 */
#include "QarnNvidiaFatal.h"

#include <unistd.h>

#include "QarnLogGuard.h"
#include "QarnNvidiaFatalReport.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

void qarnCudaDriverFatal(const std::string& processorId, const char* callText, CUresult code,
                         const char* file, int line) {
    // Both start as null, so a code the driver does not describe stays null and qarnTextOrNull
    // prints "(null)" in its place.
    const char* name = nullptr;
    const char* description = nullptr;
    cuGetErrorName(code, &name);
    cuGetErrorString(code, &description);
    QarnLogGuard guard(getQarnLogger());
    std::ostream& stream = guard.getStdStream();
    qarnWriteProcessorPrefix(stream, processorId);
    stream << "CUDA DRIVER API \"" << callText << "\" returned code " << qarnTextOrNull(name) << ", "
           << qarnTextOrNull(description);
    guard.flushStream(QarnLogFatal | QARN_NVCSDK_LOG_MODULE, false, file, line);
    // _exit skips atexit handlers, static destructors and stdio flushing, which is why the line is
    // flushed just above.
    _exit(QARN_EXIT_CUDA_DRIVER);
}

void qarnCudaExitMessageFatal(const std::string& processorId, const std::string& message, const char* file,
                              int line) {
    const char* name = nullptr;
    const char* description = nullptr;
    // There is no failing call here, so the report borrows CUDA_ERROR_NOT_SUPPORTED's name and
    // text to keep the shape of a driver failure.
    cuGetErrorName(CUDA_ERROR_NOT_SUPPORTED, &name);
    cuGetErrorString(CUDA_ERROR_NOT_SUPPORTED, &description);
    QarnLogGuard guard(getQarnLogger());
    std::ostream& stream = guard.getStdStream();
    qarnWriteProcessorPrefix(stream, processorId);
    stream << "CUDA exit message : " << message << ", code " << qarnTextOrNull(name) << ", "
           << qarnTextOrNull(description);
    guard.flushStream(QarnLogFatal | QARN_NVCSDK_LOG_MODULE, false, file, line);
    _exit(QARN_EXIT_CUDA_DRIVER);
}

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
