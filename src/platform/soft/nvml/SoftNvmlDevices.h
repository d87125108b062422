// The devices of the soft NVML, parsed from QARN_SOFT_NVML_DEVICES (README.md).
#pragma once

#include <string>
#include <vector>

struct nvmlDevice_st {
    std::string name;
    std::string serial;
    std::string uuid;
    std::string busId;  // "domain:bus:device.function", 8 hexadecimal digits of domain
    unsigned int domain = 0;
    unsigned int bus = 0;
    unsigned int device = 0;
    unsigned long long memoryTotal = 0;  // bytes
    unsigned long long memoryUsed = 0;   // bytes
    unsigned int gpuUtil = 0;
    unsigned int memoryUtil = 0;
    unsigned int encoderUtil = 0;
    unsigned int decoderUtil = 0;
    unsigned int pcieTx = 0;  // KB/s
    unsigned int pcieRx = 0;  // KB/s
};

// Parses the setting; malformed entries keep the defaults of their fields.
std::vector<nvmlDevice_st> softNvmlParseDevices(const char* setting);
