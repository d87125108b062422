// The NVML calls the supervisor makes, in software. Follows the library's
// published behaviour: every call but nvmlErrorString and nvmlInit fails with
// NVML_ERROR_UNINITIALIZED before nvmlInit, init/shutdown are counted, short
// buffers give NVML_ERROR_INSUFFICIENT_SIZE. Any call can be made to fail on
// its Nth use through QARN_SOFT_FAIL (counted under its name without "_vN").
#include <nvml.h>

#include <QarnSoftNv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "SoftNvmlDevices.h"

// Each entry point gets C linkage and default visibility, so it is exported under its plain C name
// even when the build hides symbols by default.
#define SOFT_NVML_API extern "C" __attribute__((visibility("default")))

namespace {
// Guards initCount and the devices vector; it is taken only for each short check or update, never
// for a whole call.
std::mutex stateMutex;
// Depth of nested nvmlInit/nvmlShutdown pairs: 0 means uninitialised, each successful init adds
// one and each successful shutdown takes one away.
int initCount = 0;                   // guarded by stateMutex
// Each nvmlDevice_t handed out is the address of one element here, which is why enter() recognises
// a handle by comparing addresses.
std::vector<nvmlDevice_st> devices;  // guarded by stateMutex; replaced only when initCount goes 0 -> 1

// Counts the call and tells whether it is to fail.
bool injected(const char* call, nvmlReturn_t* result) {
    int code = 0;
    // The injected code is written into *result only when a failure is due, so callers read result
    // only after a true answer.
    if (qarnSoftShouldFail(call, &code)) {
        *result = static_cast<nvmlReturn_t>(code);
        return true;
    }
    return false;
}

bool initialized() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return initCount > 0;
}

// Checks initialisation, the handle and injected failures, in that order.
nvmlReturn_t enter(const char* call, nvmlDevice_t device) {
    nvmlReturn_t result;
    // Injection comes first, so a call set to fail reports its injected code even before nvmlInit
    // or with an unknown handle, and every call that enters here is counted.
    if (injected(call, &result))
        return result;
    if (!initialized())
        return NVML_ERROR_UNINITIALIZED;
    // A null device skips the lookup, which serves the calls that take no handle; the calls that
    // take one reject null themselves afterwards.
    if (device) {
        std::lock_guard<std::mutex> lock(stateMutex);
        bool known = false;
        // A handle is known only if it is the address of an element of the current vector; nothing
        // is dereferenced before this match.
        for (const nvmlDevice_st& d : devices)
            known = known || &d == device;
        if (!known)
            return NVML_ERROR_INVALID_ARGUMENT;
    }
    return NVML_SUCCESS;
}

// Copies the text with its terminating NUL, whole or not at all: the 13-character default name
// "Qarn Soft GPU" needs length 14, and length 13 gives NVML_ERROR_INSUFFICIENT_SIZE with the
// buffer untouched.
nvmlReturn_t copyText(const std::string& text, char* buffer, unsigned int length) {
    // The null check comes before the size check, so a null buffer with length 0 gives
    // INVALID_ARGUMENT, not INSUFFICIENT_SIZE.
    if (!buffer)
        return NVML_ERROR_INVALID_ARGUMENT;
    if (length < text.size() + 1)
        return NVML_ERROR_INSUFFICIENT_SIZE;
    memcpy(buffer, text.c_str(), text.size() + 1);
    return NVML_SUCCESS;
}
}  // namespace

// Needs no nvmlInit and goes through no injection, so it answers at any time; a code not listed
// gives "Unknown Error".
SOFT_NVML_API const char* nvmlErrorString(nvmlReturn_t result) {
    switch (result) {
        case NVML_SUCCESS:
            return "Success";
        case NVML_ERROR_UNINITIALIZED:
            return "Uninitialized";
        case NVML_ERROR_INVALID_ARGUMENT:
            return "Invalid Argument";
        case NVML_ERROR_NOT_SUPPORTED:
            return "Not Supported";
        case NVML_ERROR_NO_PERMISSION:
            return "Insufficient Permissions";
        case NVML_ERROR_ALREADY_INITIALIZED:
            return "Already Initialized";
        case NVML_ERROR_NOT_FOUND:
            return "Not Found";
        case NVML_ERROR_INSUFFICIENT_SIZE:
            return "Insufficient Size";
        case NVML_ERROR_INSUFFICIENT_POWER:
            return "Insufficient External Power";
        case NVML_ERROR_DRIVER_NOT_LOADED:
            return "Driver Not Loaded";
        case NVML_ERROR_TIMEOUT:
            return "Timeout";
        case NVML_ERROR_IRQ_ISSUE:
            return "Interrupt Request Issue";
        case NVML_ERROR_LIBRARY_NOT_FOUND:
            return "NVML Shared Library Not Found";
        case NVML_ERROR_FUNCTION_NOT_FOUND:
            return "Function Not Found";
        case NVML_ERROR_CORRUPTED_INFOROM:
            return "Corrupted infoROM";
        case NVML_ERROR_GPU_IS_LOST:
            return "GPU is lost";
        case NVML_ERROR_RESET_REQUIRED:
            return "GPU requires restart";
        case NVML_ERROR_OPERATING_SYSTEM:
            return "The operating system has blocked the request";
        case NVML_ERROR_LIB_RM_VERSION_MISMATCH:
            return "RM has detected an NVML/RM version mismatch";
        case NVML_ERROR_IN_USE:
            return "In use by another client";
        case NVML_ERROR_MEMORY:
            return "Insufficient Memory";
        case NVML_ERROR_NO_DATA:
            return "No data";
        default:
            return "Unknown Error";
    }
}

SOFT_NVML_API nvmlReturn_t nvmlInit_v2(void) {
    nvmlReturn_t result;
    // An injected failure returns before the count changes, so it leaves the library as
    // uninitialised as before.
    if (injected("nvmlInit", &result))
        return result;
    std::lock_guard<std::mutex> lock(stateMutex);
    // Only the first of nested inits reads QARN_SOFT_NVML_DEVICES: init, init, shutdown leaves the
    // count at 1 with the same devices, and a changed setting is read only after the count has
    // gone back to 0.
    if (initCount++ == 0)
        devices = softNvmlParseDevices(getenv("QARN_SOFT_NVML_DEVICES"));
    return NVML_SUCCESS;
}

SOFT_NVML_API nvmlReturn_t nvmlShutdown(void) {
    nvmlReturn_t result;
    if (injected("nvmlShutdown", &result))
        return result;
    std::lock_guard<std::mutex> lock(stateMutex);
    // Shutdown with a count of 0 is refused, so the count never goes below 0.
    if (initCount == 0)
        return NVML_ERROR_UNINITIALIZED;
    // The device list is kept; it is replaced, not cleared, by the next init that takes the count
    // from 0 to 1.
    --initCount;
    return NVML_SUCCESS;
}

SOFT_NVML_API nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned int length) {
    nvmlReturn_t result = enter("nvmlSystemGetDriverVersion", nullptr);
    if (result != NVML_SUCCESS)
        return result;
    // The setting or its default goes through copyText, so a short buffer gives INSUFFICIENT_SIZE.
    return copyText(qarnSoftSetting("QARN_SOFT_NVML_DRIVER_VERSION", "550.0.soft"), version, length);
}

SOFT_NVML_API nvmlReturn_t nvmlSystemGetNVMLVersion(char* version, unsigned int length) {
    nvmlReturn_t result = enter("nvmlSystemGetNVMLVersion", nullptr);
    if (result != NVML_SUCCESS)
        return result;
    return copyText(qarnSoftSetting("QARN_SOFT_NVML_VERSION", "12.550.0.soft"), version, length);
}

SOFT_NVML_API nvmlReturn_t nvmlSystemGetCudaDriverVersion(int* cudaDriverVersion) {
    nvmlReturn_t result = enter("nvmlSystemGetCudaDriverVersion", nullptr);
    if (result != NVML_SUCCESS)
        return result;
    if (!cudaDriverVersion)
        return NVML_ERROR_INVALID_ARGUMENT;
    *cudaDriverVersion = static_cast<int>(qarnSoftSettingInt("QARN_SOFT_NVML_CUDA_VERSION", 12020));
    return NVML_SUCCESS;
}

SOFT_NVML_API nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
    nvmlReturn_t result = enter("nvmlDeviceGetCount", nullptr);
    if (result != NVML_SUCCESS)
        return result;
    if (!deviceCount)
        return NVML_ERROR_INVALID_ARGUMENT;
    // The size is read under the lock because an init on another thread can replace the vector.
    std::lock_guard<std::mutex> lock(stateMutex);
    *deviceCount = static_cast<unsigned int>(devices.size());
    return NVML_SUCCESS;
}

SOFT_NVML_API nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    nvmlReturn_t result = enter("nvmlDeviceGetHandleByIndex", nullptr);
    if (result != NVML_SUCCESS)
        return result;
    std::lock_guard<std::mutex> lock(stateMutex);
    // A null output and an out-of-range index both give INVALID_ARGUMENT; the index is checked
    // under the lock against the vector that is then indexed.
    if (!device || index >= devices.size())
        return NVML_ERROR_INVALID_ARGUMENT;
    *device = &devices[index];
    return NVML_SUCCESS;
}

SOFT_NVML_API nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    nvmlReturn_t result = enter("nvmlDeviceGetName", device);
    if (result != NVML_SUCCESS)
        return result;
    // enter() lets a null device through, so it is rejected here.
    if (!device)
        return NVML_ERROR_INVALID_ARGUMENT;
    return copyText(device->name, name, length);
}

SOFT_NVML_API nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char* serial, unsigned int length) {
    nvmlReturn_t result = enter("nvmlDeviceGetSerial", device);
    if (result != NVML_SUCCESS)
        return result;
    if (!device)
        return NVML_ERROR_INVALID_ARGUMENT;
    return copyText(device->serial, serial, length);
}

SOFT_NVML_API nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
    nvmlReturn_t result = enter("nvmlDeviceGetUUID", device);
    if (result != NVML_SUCCESS)
        return result;
    if (!device)
        return NVML_ERROR_INVALID_ARGUMENT;
    return copyText(device->uuid, uuid, length);
}

#ifndef QARN_SOFT_NVML_WITHOUT_PCI_INFO_V3
SOFT_NVML_API nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci) {
    nvmlReturn_t result = enter("nvmlDeviceGetPciInfo", device);
    if (result != NVML_SUCCESS)
        return result;
    if (!device || !pci)
        return NVML_ERROR_INVALID_ARGUMENT;
    // Zeroed first, so every field not set below reads as 0 and both id strings end in a NUL.
    memset(pci, 0, sizeof *pci);
    // The legacy id uses a 4-digit domain while busId copies the device's own text, 8 domain
    // digits by default: the first default device gives "0000:01:00.0" and "00000000:01:00.0";
    // snprintf cuts either to its field.
    snprintf(pci->busIdLegacy, sizeof pci->busIdLegacy, "%04X:%02X:%02X.0", device->domain, device->bus,
             device->device);
    snprintf(pci->busId, sizeof pci->busId, "%s", device->busId.c_str());
    pci->domain = device->domain;
    pci->bus = device->bus;
    pci->device = device->device;
    pci->pciDeviceId = 0x1eb810de;
    return NVML_SUCCESS;
}
#endif

SOFT_NVML_API nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    nvmlReturn_t result = enter("nvmlDeviceGetMemoryInfo", device);
    if (result != NVML_SUCCESS)
        return result;
    if (!device || !memory)
        return NVML_ERROR_INVALID_ARGUMENT;
    memory->total = device->memoryTotal;
    memory->used = device->memoryUsed;
    // Free is derived, not stored: 8192 MiB total with 1024 MiB used gives 7168 MiB.
    memory->free = device->memoryTotal - device->memoryUsed;
    return NVML_SUCCESS;
}

SOFT_NVML_API nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device,
                                                         nvmlUtilization_t* utilization) {
    nvmlReturn_t result = enter("nvmlDeviceGetUtilizationRates", device);
    if (result != NVML_SUCCESS)
        return result;
    if (!device || !utilization)
        return NVML_ERROR_INVALID_ARGUMENT;
    utilization->gpu = device->gpuUtil;
    utilization->memory = device->memoryUtil;
    return NVML_SUCCESS;
}

SOFT_NVML_API nvmlReturn_t nvmlDeviceGetEncoderUtilization(nvmlDevice_t device, unsigned int* utilization,
                                                           unsigned int* samplingPeriodUs) {
    nvmlReturn_t result = enter("nvmlDeviceGetEncoderUtilization", device);
    if (result != NVML_SUCCESS)
        return result;
    // All three are required; the utilisation comes from the device, but the sampling period
    // written with it is one fixed value for every device.
    if (!device || !utilization || !samplingPeriodUs)
        return NVML_ERROR_INVALID_ARGUMENT;
    *utilization = device->encoderUtil;
    *samplingPeriodUs = 167000;
    return NVML_SUCCESS;
}

SOFT_NVML_API nvmlReturn_t nvmlDeviceGetDecoderUtilization(nvmlDevice_t device, unsigned int* utilization,
                                                           unsigned int* samplingPeriodUs) {
    nvmlReturn_t result = enter("nvmlDeviceGetDecoderUtilization", device);
    if (result != NVML_SUCCESS)
        return result;
    // Same rules as the encoder query, with the decoder's figure.
    if (!device || !utilization || !samplingPeriodUs)
        return NVML_ERROR_INVALID_ARGUMENT;
    *utilization = device->decoderUtil;
    *samplingPeriodUs = 167000;
    return NVML_SUCCESS;
}

SOFT_NVML_API nvmlReturn_t nvmlDeviceGetPcieThroughput(nvmlDevice_t device, nvmlPcieUtilCounter_t counter,
                                                       unsigned int* value) {
    nvmlReturn_t result = enter("nvmlDeviceGetPcieThroughput", device);
    if (result != NVML_SUCCESS)
        return result;
    if (!device || !value)
        return NVML_ERROR_INVALID_ARGUMENT;
    // Only the TX and RX byte counters exist here; any other counter is refused with
    // INVALID_ARGUMENT.
    if (counter == NVML_PCIE_UTIL_TX_BYTES) {
        *value = device->pcieTx;
    } else if (counter == NVML_PCIE_UTIL_RX_BYTES) {
        *value = device->pcieRx;
    } else {
        return NVML_ERROR_INVALID_ARGUMENT;
    }
    return NVML_SUCCESS;
}
