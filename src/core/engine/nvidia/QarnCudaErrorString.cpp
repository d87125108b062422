// Apart from the other helpers so that only its users need the driver library.
#include "QarnNvidiaUtils.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

const char* qarnCudaErrorToStaticString(CUresult error) {
    const char* description = nullptr;
    if (cuGetErrorString(error, &description) != CUDA_SUCCESS) {
        return nullptr;
    }
    return description;
}

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
