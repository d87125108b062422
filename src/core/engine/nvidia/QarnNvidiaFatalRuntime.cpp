// The CUDA runtime form lives apart so that only code that makes runtime calls (the kernel
// launchers) pulls in the runtime library.
#include <cuda_runtime_api.h>
#include <unistd.h>

#include "QarnLogGuard.h"
#include "QarnNvidiaFatal.h"
#include "QarnNvidiaFatalReport.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

void qarnCudaRuntimeFatal(const std::string& processorId, const char* callText, cudaError_t code,
                          const char* file, int line) {
    const char* name = cudaGetErrorName(code);
    const char* description = cudaGetErrorString(code);
    QarnLogGuard guard(getQarnLogger());
    std::ostream& stream = guard.getStdStream();
    qarnWriteProcessorPrefix(stream, processorId);
    stream << "CUDA RUN-TIME API \"" << callText << "\" returned code " << qarnTextOrNull(name) << ", "
           << qarnTextOrNull(description);
    guard.flushStream(QarnLogFatal | QARN_NVCSDK_LOG_MODULE, false, file, line);
    _exit(QARN_EXIT_CUDA_RUNTIME);
}

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
