// The CUDA runtime calls an engine makes outside its kernels, over the soft driver. Each counts its use
// for failure injection (QARN_SOFT_FAIL with the runtime's name, the code a cudaError_t) before doing
// anything. Memory comes from the current context, as the runtime's primary context would give it.
#include <cuda.h>
#include <cuda_runtime_api.h>

#include "QarnSoftNv.h"

// Exports each call as an unmangled C symbol with default visibility, so the shared library offers
// it under the runtime's own name even when other symbols are hidden.
#define QARN_CUDART_API extern "C" __attribute__((visibility("default")))

namespace {

// Maps a driver result onto the runtime's codes. Only the five listed results have a match; any
// other driver code, such as CUDA_ERROR_INVALID_CONTEXT, becomes cudaErrorUnknown.
cudaError_t fromDriver(CUresult result) {
    switch (result) {
        case CUDA_SUCCESS:
            return cudaSuccess;
        case CUDA_ERROR_INVALID_VALUE:
            return cudaErrorInvalidValue;
        case CUDA_ERROR_OUT_OF_MEMORY:
            return cudaErrorMemoryAllocation;
        case CUDA_ERROR_NOT_INITIALIZED:
            return cudaErrorInitializationError;
        case CUDA_ERROR_INVALID_HANDLE:
            return cudaErrorInvalidResourceHandle;
        default:
            return cudaErrorUnknown;
    }
}

// Per-thread last error. A later success does not clear it; only cudaGetLastError resets it.
thread_local cudaError_t tLastError = cudaSuccess;

// Runs a call unless injection fails it; remembers a failure for cudaGetLastError.
template <typename Body>
cudaError_t call(const char* name, Body body) {
    // Injection is checked before the body runs, so an injected failure leaves every output
    // untouched; cudaMalloc, for one, does not write *devPtr. The injected integer is cast to
    // cudaError_t unchecked.
    int code = 0;
    const cudaError_t result = qarnSoftShouldFail(name, &code) ? static_cast<cudaError_t>(code) : body();
    // Only failures are stored, so an earlier error survives any number of later successful calls.
    if (result != cudaSuccess) {
        tLastError = result;
    }
    return result;
}

struct ErrorText {
    cudaError_t code;
    const char* name;
    const char* text;
};

// Names and texts for the codes this layer can produce; other codes get the fallbacks in
// cudaGetErrorName and cudaGetErrorString.
const ErrorText kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

const ErrorText* findError(cudaError_t code) {
    for (const ErrorText& error : kErrors) {
        if (error.code == code) {
            return &error;
        }
    }
    return nullptr;
}

}  // namespace

QARN_CUDART_API cudaError_t cudaMalloc(void** devPtr, size_t size) {
    return call("cudaMalloc", [&] {
        if (devPtr == nullptr) {
            return cudaErrorInvalidValue;
        }
        CUdeviceptr pointer = 0;
        // Memory comes from the thread's current context. When there is none, the driver's failure
        // is mapped through fromDriver and *devPtr is set to null.
        const cudaError_t result = fromDriver(cuMemAlloc(&pointer, size));
        *devPtr = result == cudaSuccess ? reinterpret_cast<void*>(pointer) : nullptr;
        return result;
    });
}

QARN_CUDART_API cudaError_t cudaFree(void* devPtr) {
    return call("cudaFree", [&] { return fromDriver(cuMemFree(reinterpret_cast<CUdeviceptr>(devPtr))); });
}

// The copy direction is dropped. The driver copy works from the two addresses alone.
QARN_CUDART_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind,
                                            cudaStream_t stream) {
    return call("cudaMemcpyAsync", [&] {
        return fromDriver(cuMemcpyAsync(reinterpret_cast<CUdeviceptr>(dst),
                                        reinterpret_cast<CUdeviceptr>(src), count,
                                        reinterpret_cast<CUstream>(stream)));
    });
}

QARN_CUDART_API cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch,
                                              size_t width, size_t height, cudaMemcpyKind,
                                              cudaStream_t stream) {
    return call("cudaMemcpy2DAsync", [&] {
        // Zeroing leaves the source and destination offsets at zero. Both sides are unified, so
        // the driver tells host memory from device memory by address.
        CUDA_MEMCPY2D m = {};
        m.srcMemoryType = CU_MEMORYTYPE_UNIFIED;
        m.srcDevice = reinterpret_cast<CUdeviceptr>(src);
        m.srcPitch = spitch;
        m.dstMemoryType = CU_MEMORYTYPE_UNIFIED;
        m.dstDevice = reinterpret_cast<CUdeviceptr>(dst);
        m.dstPitch = dpitch;
        m.WidthInBytes = width;
        m.Height = height;
        return fromDriver(cuMemcpy2DAsync(&m, reinterpret_cast<CUstream>(stream)));
    });
}

// Reads and resets the calling thread's error, so a second call in a row returns cudaSuccess.
QARN_CUDART_API cudaError_t cudaGetLastError(void) {
    const cudaError_t last = tLastError;
    tLastError = cudaSuccess;
    return last;
}

// An unlisted code gets the name "cudaErrorUnknown", but cudaGetErrorString gives it a different
// fallback text.
QARN_CUDART_API const char* cudaGetErrorName(cudaError_t error) {
    const ErrorText* known = findError(error);
    return known != nullptr ? known->name : "cudaErrorUnknown";
}

QARN_CUDART_API const char* cudaGetErrorString(cudaError_t error) {
    const ErrorText* known = findError(error);
    return known != nullptr ? known->text : "unrecognized error code";
}
