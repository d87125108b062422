/*
 * Holds the process-wide simulated driver state in one singleton: allocations keyed by base
 * address, memory used per device against each device's total, and a context stack kept per
 * thread. allocate reserves aligned host memory, records it and charges non-host kinds to their
 * device. release reverses that for an exact base address. find maps any address range that lies
 * inside a recorded allocation back to its record and base.
 */
#include "SoftCudaState.h"

#include <cstdlib>

namespace {
// Base addresses as the driver hands them out: aligned well beyond any element size.
constexpr size_t kBaseAlignment = 512;
}  // namespace

SoftCudaState& SoftCudaState::instance() {
    static SoftCudaState* s = new SoftCudaState();  // never destroyed: calls may come from exit handlers
    return *s;
}

// thread_local gives each thread its own context stack, separate from the shared singleton.
std::vector<CUcontext>& SoftCudaState::threadStack() {
    thread_local std::vector<CUcontext> stack;
    return stack;
}

// upper_bound returns the first allocation starting above address, so the entry before it is the
// only one that can contain it. The whole range [address, address+size) must end within that
// entry, and a wrapping sum is rejected. With base 0x1000 and size 256, address 0x10f0 with size
// 16 matches and size 17 fails.
const SoftCudaState::Allocation* SoftCudaState::find(uintptr_t address, size_t size, uintptr_t* base) const {
    auto it = allocations.upper_bound(address);
    if (it == allocations.begin())
        return nullptr;
    --it;
    if (address + size > it->first + it->second.size || address + size < address)
        return nullptr;
    if (base)
        *base = it->first;
    return &it->second;
}

// Non-host kinds are checked against and charged to the device's remaining budget using the
// requested size; host kinds skip the check. aligned_alloc needs a size that is a multiple of the
// alignment, so size is rounded up, and zero becomes 512 so each allocation still gets its own
// address.
void* SoftCudaState::allocate(size_t size, CUcontext ctx, int device, Kind kind) {
    if (kind != Kind::Host) {
        if (device < 0 || device >= static_cast<int>(usedMemory.size()) ||
            size > devices[device].totalMemory - usedMemory[device])
            return nullptr;
    }
    size_t rounded = (size + kBaseAlignment - 1) / kBaseAlignment * kBaseAlignment;
    void* p = std::aligned_alloc(kBaseAlignment, rounded == 0 ? kBaseAlignment : rounded);
    if (!p)
        return nullptr;
    allocations[reinterpret_cast<uintptr_t>(p)] = Allocation{size, ctx, device, kind};
    if (kind != Kind::Host)
        usedMemory[device] += size;
    return p;
}

// A base that was never recorded is ignored, and only an exact base address frees anything.
void SoftCudaState::release(uintptr_t base) {
    auto it = allocations.find(base);
    if (it == allocations.end())
        return;
    if (it->second.kind != Kind::Host)
        usedMemory[it->second.device] -= it->second.size;
    std::free(reinterpret_cast<void*>(base));
    allocations.erase(it);
}
