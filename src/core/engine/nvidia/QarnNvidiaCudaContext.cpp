/*
 * Destroys the owned context unless it is null; a failed destroy ends the process.
 */
#include "QarnNvidiaCudaContext.h"

#include "QarnNvidiaFatal.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

QarnNvidiaCudaContext::~QarnNvidiaCudaContext() {
    if (_context != nullptr) {
        QARN_CUDA_DRIVER_CALL(_processorId, cuCtxDestroy(_context));
    }
}

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
