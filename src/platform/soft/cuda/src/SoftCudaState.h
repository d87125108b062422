// Process-wide state of the soft CUDA driver: devices, contexts, streams and allocations, all guarded
// by one mutex, and the calling thread's context stack. Device memory is host memory; an allocation is
// known by its base address and size so that copies can be checked against it.
#ifndef QARN_SOFT_CUDA_STATE_H
#define QARN_SOFT_CUDA_STATE_H

#include "SoftCudaDevices.h"

#include <cuda.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

struct CUctx_st {
    int device;
    unsigned int flags;
};

struct CUstream_st {
    CUcontext ctx;
    unsigned int flags;
};

class SoftCudaState {
public:
    enum class Kind { Device, Host, Internal };
    struct Allocation {
        size_t size;
        CUcontext ctx;
        int device;
        Kind kind;
    };

    static SoftCudaState& instance();

    std::mutex mutex;
    bool initialized = false;                     // guarded by mutex
    std::vector<SoftCudaDevice> devices;          // guarded by mutex; fixed once initialized
    std::set<CUcontext> contexts;                 // guarded by mutex
    std::set<CUstream> streams;                   // guarded by mutex
    std::map<uintptr_t, Allocation> allocations;  // guarded by mutex, keyed by base address
    std::vector<size_t> usedMemory;               // guarded by mutex, per device

    // Caller holds mutex. The allocation that holds [address, address + size), or null.
    const Allocation* find(uintptr_t address, size_t size, uintptr_t* base = nullptr) const;
    // Caller holds mutex. Reserves `size` bytes of the device's memory; null when it is exhausted.
    void* allocate(size_t size, CUcontext ctx, int device, Kind kind);
    // Caller holds mutex.
    void release(uintptr_t base);

    // The calling thread's context stack, innermost last.
    static std::vector<CUcontext>& threadStack();
};

#endif
