// The soft devices, read once from the environment when cuInit first succeeds.
#ifndef QARN_SOFT_CUDA_DEVICES_H
#define QARN_SOFT_CUDA_DEVICES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SoftCudaDevice {
    std::string name;
    int domain = 0;
    int bus = 0;
    int device = 0;
    int function = 0;
    size_t totalMemory = 0;
    int ccMajor = 7;
    int ccMinor = 5;
    int multiProcessors = 40;
};

class SoftCudaDevices {
public:
    // QARN_SOFT_CUDA_DEVICES (count, default 1; when unset, the soft NVML's QARN_SOFT_NVML_DEVICES) and
    // per device i QARN_SOFT_CUDA_DEVICE<i>_NAME, _PCI_BUS_ID, _MEMORY_MB, _CC ("major.minor"), _SM_COUNT.
    static std::vector<SoftCudaDevice> fromSettings();
    // Parses "[domain:]bus:device[.function]" in hexadecimal; false when malformed.
    static bool parseBusId(const std::string& text, int* domain, int* bus, int* device, int* function);
    static std::string busIdText(const SoftCudaDevice& d);
};

#endif
