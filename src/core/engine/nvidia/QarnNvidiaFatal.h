// Fatal reports of the engine. A failing CUDA driver, NVDEC, CUDA runtime or NVENC call, or a
// limit the engine cannot work around, writes one fatal line through the plug-in logger and ends the
// process at once with _exit: no unwinding, no destructors, no flush of the host's buffers.
// Exit statuses: 17 CUDA driver and NVDEC, 18 CUDA runtime (kernel launchers), 19 NVENC.
// The line is "Processor <id>: " (only for a non-empty id) followed by the body of the form.
#pragma once

#include <cuda.h>
#include <driver_types.h>

#include <string>

#include "QarnNvidiaBuild.h"

enum : int {
    QARN_EXIT_CUDA_DRIVER = 17,
    QARN_EXIT_CUDA_RUNTIME = 18,
    QARN_EXIT_NVENC = 19,
};

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

// CUDA DRIVER API "<call>" returned code <cuGetErrorName>, <cuGetErrorString>; status 17.
[[noreturn]] void qarnCudaDriverFatal(const std::string& processorId, const char* callText, CUresult code,
                                      const char* file, int line);

// CUDA RUN-TIME API "<call>" returned code <cudaGetErrorName>, <cudaGetErrorString>; status 18.
[[noreturn]] void qarnCudaRuntimeFatal(const std::string& processorId, const char* callText, cudaError_t code,
                                       const char* file, int line);

// CUDA exit message : <message>, code CUDA_ERROR_NOT_SUPPORTED, <its description>; status 17.
// For conditions the decoder finds itself (capabilities, formats).
[[noreturn]] void qarnCudaExitMessageFatal(const std::string& processorId, const std::string& message,
                                           const char* file, int line);

// NVENC exit message : <message>, code <status name>, <status text>; status 19.
[[noreturn]] void qarnNvencExitMessageFatal(const std::string& processorId, const std::string& message,
                                            const char* statusName, const char* statusText, const char* file,
                                            int line);

// NVENC API call "<call>" returned code <status name>, <status text>; status 19.
[[noreturn]] void qarnNvencApiFatal(const std::string& processorId, const char* callText,
                                    const char* statusName, const char* statusText, const char* file,
                                    int line);

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE

// Run a driver or NVDEC call; on failure report it with its source text and position (status 17).
#define QARN_CUDA_DRIVER_CALL(processorId, call)                                            \
    do {                                                                                    \
        const CUresult qarnCallResult_ = (call);                                            \
        if (qarnCallResult_ != CUDA_SUCCESS) {                                              \
            qarnCudaDriverFatal((processorId), #call, qarnCallResult_, __FILE__, __LINE__); \
        }                                                                                   \
    } while (0)

// Run a CUDA runtime call; on failure report it with its source text and position (status 18).
#define QARN_CUDA_RUNTIME_CALL(processorId, call)                                            \
    do {                                                                                     \
        const cudaError_t qarnCallResult_ = (call);                                          \
        if (qarnCallResult_ != cudaSuccess) {                                                \
            qarnCudaRuntimeFatal((processorId), #call, qarnCallResult_, __FILE__, __LINE__); \
        }                                                                                    \
    } while (0)

#define QARN_CUDA_EXIT_MESSAGE(processorId, message) \
    qarnCudaExitMessageFatal((processorId), (message), __FILE__, __LINE__)

#define QARN_NVENC_EXIT_MESSAGE(processorId, message, statusName, statusText) \
    qarnNvencExitMessageFatal((processorId), (message), (statusName), (statusText), __FILE__, __LINE__)
