// NVML, loaded at run time so that the supervisor also runs without an NVIDIA
// driver. Every function it uses is bound by symbol name into one process-wide
// function object; the table is written once by initNVMLWorkstation (before
// other threads start) and only read afterwards.
#pragma once

#include <nvml.h>

#include <boost/dll/shared_library.hpp>
#include <functional>

// The NVML library tried in this order, each through the library search path.
extern const char* const nvmlLibNames[2];
extern boost::dll::shared_library nvmlLib;

extern std::function<const char*(nvmlReturn_t)> qarnNvmlErrorString;
extern std::function<nvmlReturn_t(char*, unsigned int)> qarnNvmlSystemGetDriverVersion;
extern std::function<nvmlReturn_t(char*, unsigned int)> qarnNvmlSystemGetNVMLVersion;
extern std::function<nvmlReturn_t(int*)> qarnNvmlSystemGetCudaDriverVersion;
extern std::function<nvmlReturn_t()> qarnNvmlInit;
extern std::function<nvmlReturn_t()> qarnNvmlShutdown;
extern std::function<nvmlReturn_t(unsigned int*)> qarnNvmlDeviceGetCount;
extern std::function<nvmlReturn_t(unsigned int, nvmlDevice_t*)> qarnNvmlDeviceGetHandleByIndex;
extern std::function<nvmlReturn_t(nvmlDevice_t, char*, unsigned int)> qarnNvmlDeviceGetName;
extern std::function<nvmlReturn_t(nvmlDevice_t, char*, unsigned int)> qarnNvmlDeviceGetSerial;
extern std::function<nvmlReturn_t(nvmlDevice_t, char*, unsigned int)> qarnNvmlDeviceGetUUID;
extern std::function<nvmlReturn_t(nvmlDevice_t, nvmlPciInfo_t*)> qarnNvmlDeviceGetPciInfo;
extern std::function<nvmlReturn_t(nvmlDevice_t, unsigned int*, unsigned int*)>
    qarnNvmlDeviceGetDecoderUtilization;
extern std::function<nvmlReturn_t(nvmlDevice_t, unsigned int*, unsigned int*)>
    qarnNvmlDeviceGetEncoderUtilization;
extern std::function<nvmlReturn_t(nvmlDevice_t, nvmlUtilization_t*)> qarnNvmlDeviceGetUtilizationRates;
extern std::function<nvmlReturn_t(nvmlDevice_t, nvmlMemory_t*)> qarnNvmlDeviceGetMemoryInfo;
extern std::function<nvmlReturn_t(nvmlDevice_t, nvmlPcieUtilCounter_t, unsigned int*)>
    qarnNvmlDeviceGetPcieThroughput;

// Loads NVML, binds the table and initialises NVML. False (with the reason
// logged) when no library loads, a symbol is missing or an NVML call fails.
bool initNVMLWorkstation();
// Shuts NVML down and unloads it.
bool exitNVMLWorkstation();
// True once the library is loaded and the table bound.
bool isNVMLLoaded();
// The NVML error text of `code` (works before binding too).
const char* qarnNvmlErrorText(nvmlReturn_t code);
