/*
 * Loads the NVML shared library at run time and binds each NVML function it uses to a process-wide
 * std::function. initNVMLWorkstation tries the library names in turn and binds every symbol. It
 * then calls nvmlInit and logs the driver, NVML and CUDA versions. exitNVMLWorkstation reverses
 * this. The function objects point into the loaded library, so they are always cleared before it
 * is unloaded. qarnNvmlErrorText is the one entry point that works while nothing is bound.
 */
#include "video/VideoControl.h"

#include <dlfcn.h>
#include <qarn/QarnLogger.h>

#include <string>

#define QARN_NVML_ERR(...) QARN_LOG(QarnLogError | QarnLogModuleNvmlCuda120, __VA_ARGS__)
#define QARN_NVML_INF(...) QARN_LOG(QarnLogInfo | QarnLogModuleNvmlCuda120, __VA_ARGS__)

// The versioned soname is tried first, then the unversioned name.
const char* const nvmlLibNames[2] = {"libnvidia-ml.so.1", "libnvidia-ml.so"};
// Every bound function object points into this library, so it has to stay loaded while any of them
// is set.
boost::dll::shared_library nvmlLib;

std::function<const char*(nvmlReturn_t)> qarnNvmlErrorString;
std::function<nvmlReturn_t(char*, unsigned int)> qarnNvmlSystemGetDriverVersion;
std::function<nvmlReturn_t(char*, unsigned int)> qarnNvmlSystemGetNVMLVersion;
std::function<nvmlReturn_t(int*)> qarnNvmlSystemGetCudaDriverVersion;
std::function<nvmlReturn_t()> qarnNvmlInit;
std::function<nvmlReturn_t()> qarnNvmlShutdown;
std::function<nvmlReturn_t(unsigned int*)> qarnNvmlDeviceGetCount;
std::function<nvmlReturn_t(unsigned int, nvmlDevice_t*)> qarnNvmlDeviceGetHandleByIndex;
std::function<nvmlReturn_t(nvmlDevice_t, char*, unsigned int)> qarnNvmlDeviceGetName;
std::function<nvmlReturn_t(nvmlDevice_t, char*, unsigned int)> qarnNvmlDeviceGetSerial;
std::function<nvmlReturn_t(nvmlDevice_t, char*, unsigned int)> qarnNvmlDeviceGetUUID;
std::function<nvmlReturn_t(nvmlDevice_t, nvmlPciInfo_t*)> qarnNvmlDeviceGetPciInfo;
std::function<nvmlReturn_t(nvmlDevice_t, unsigned int*, unsigned int*)> qarnNvmlDeviceGetDecoderUtilization;
std::function<nvmlReturn_t(nvmlDevice_t, unsigned int*, unsigned int*)> qarnNvmlDeviceGetEncoderUtilization;
std::function<nvmlReturn_t(nvmlDevice_t, nvmlUtilization_t*)> qarnNvmlDeviceGetUtilizationRates;
std::function<nvmlReturn_t(nvmlDevice_t, nvmlMemory_t*)> qarnNvmlDeviceGetMemoryInfo;
std::function<nvmlReturn_t(nvmlDevice_t, nvmlPcieUtilCounter_t, unsigned int*)>
    qarnNvmlDeviceGetPcieThroughput;

namespace {
// Set only after every symbol has been bound. Together with the library's load state, it is what
// isNVMLLoaded reports.
bool nvmlBound = false;

// Binds one function object; false when the library lacks the symbol.
template <typename Signature>
bool bind(std::function<Signature>& function, const char* symbol) {
    if (!nvmlLib.has(symbol)) {
        QARN_NVML_ERR("NVML function %s was not found in the loaded library", symbol);
        return false;
    }
    // get returns a reference to the exported function, and the std::function keeps that pointer,
    // which is valid only until nvmlLib is unloaded.
    function = nvmlLib.get<Signature>(symbol);
    return true;
}

bool bindAll() {
    // Every symbol is tried so that all missing ones are reported at once.
    bool ok = true;
    ok &= bind(qarnNvmlErrorString, "nvmlErrorString");
    ok &= bind(qarnNvmlSystemGetDriverVersion, "nvmlSystemGetDriverVersion");
    ok &= bind(qarnNvmlSystemGetNVMLVersion, "nvmlSystemGetNVMLVersion");
    ok &= bind(qarnNvmlSystemGetCudaDriverVersion, "nvmlSystemGetCudaDriverVersion");
    // The versioned symbols are bound by their exported names, since nvml.h maps the plain names
    // onto them with macros and only the exported names can be looked up.
    ok &= bind(qarnNvmlInit, "nvmlInit_v2");
    ok &= bind(qarnNvmlShutdown, "nvmlShutdown");
    ok &= bind(qarnNvmlDeviceGetCount, "nvmlDeviceGetCount_v2");
    ok &= bind(qarnNvmlDeviceGetHandleByIndex, "nvmlDeviceGetHandleByIndex_v2");
    ok &= bind(qarnNvmlDeviceGetName, "nvmlDeviceGetName");
    ok &= bind(qarnNvmlDeviceGetSerial, "nvmlDeviceGetSerial");
    ok &= bind(qarnNvmlDeviceGetUUID, "nvmlDeviceGetUUID");
    ok &= bind(qarnNvmlDeviceGetPciInfo, "nvmlDeviceGetPciInfo_v3");
    ok &= bind(qarnNvmlDeviceGetDecoderUtilization, "nvmlDeviceGetDecoderUtilization");
    ok &= bind(qarnNvmlDeviceGetEncoderUtilization, "nvmlDeviceGetEncoderUtilization");
    ok &= bind(qarnNvmlDeviceGetUtilizationRates, "nvmlDeviceGetUtilizationRates");
    ok &= bind(qarnNvmlDeviceGetMemoryInfo, "nvmlDeviceGetMemoryInfo");
    ok &= bind(qarnNvmlDeviceGetPcieThroughput, "nvmlDeviceGetPcieThroughput");
    return ok;
}

// Clearing every object before an unload leaves none pointing into unmapped code;
// qarnNvmlErrorText then falls back to its fixed text.
void unbindAll() {
    qarnNvmlErrorString = nullptr;
    qarnNvmlSystemGetDriverVersion = nullptr;
    qarnNvmlSystemGetNVMLVersion = nullptr;
    qarnNvmlSystemGetCudaDriverVersion = nullptr;
    qarnNvmlInit = nullptr;
    qarnNvmlShutdown = nullptr;
    qarnNvmlDeviceGetCount = nullptr;
    qarnNvmlDeviceGetHandleByIndex = nullptr;
    qarnNvmlDeviceGetName = nullptr;
    qarnNvmlDeviceGetSerial = nullptr;
    qarnNvmlDeviceGetUUID = nullptr;
    qarnNvmlDeviceGetPciInfo = nullptr;
    qarnNvmlDeviceGetDecoderUtilization = nullptr;
    qarnNvmlDeviceGetEncoderUtilization = nullptr;
    qarnNvmlDeviceGetUtilizationRates = nullptr;
    qarnNvmlDeviceGetMemoryInfo = nullptr;
    qarnNvmlDeviceGetPcieThroughput = nullptr;
}
}  // namespace

// Falls back to "Unknown Error" when nvmlErrorString is not bound or returns null.
const char* qarnNvmlErrorText(nvmlReturn_t code) {
    if (qarnNvmlErrorString) {
        const char* text = qarnNvmlErrorString(code);
        if (text)
            return text;
    }
    return "Unknown Error";
}

bool isNVMLLoaded() {
    return nvmlBound && nvmlLib.is_loaded();
}

bool initNVMLWorkstation() {
    QARN_INF("Starting Nvidia Management Workstation. Builded with NVML supported from CUDA %s", "12.0");
    for (const char* name : nvmlLibNames) {
        boost::dll::fs::error_code ec;
        // The loader's error is cleared first so that the dlerror below reports only this attempt;
        // when it has nothing, the error code's message is logged instead.
        dlerror();
        nvmlLib.load(name, boost::dll::load_mode::search_system_folders, ec);
        if (!ec && nvmlLib.is_loaded())
            break;
        const char* loaderError = dlerror();
        QARN_ERR("Failed to load library \"%s\", error : %s", name,
                 loaderError ? loaderError : ec.message().c_str());
    }
    // Reached without a library only when every name failed to load.
    if (!nvmlLib.is_loaded())
        return false;

    if (!bindAll()) {
        // An older driver: run as if there were no NVML at all.
        unbindAll();
        nvmlLib.unload();
        return false;
    }
    // Set before nvmlInit. If init or a version query then fails, false is returned with the
    // library still loaded and bound, so isNVMLLoaded reports true and exitNVMLWorkstation still
    // calls nvmlShutdown.
    nvmlBound = true;

    nvmlReturn_t ret = qarnNvmlInit();
    if (ret != NVML_SUCCESS) {
        QARN_NVML_ERR("nvmlInit failed: %s", qarnNvmlErrorText(ret));
        return false;
    }
    char driverVersion[80] = {0};
    ret = qarnNvmlSystemGetDriverVersion(driverVersion, sizeof driverVersion);
    if (ret != NVML_SUCCESS) {
        QARN_NVML_ERR("nvmlSystemGetDriverVersion failed: %s", qarnNvmlErrorText(ret));
        return false;
    }
    char nvmlVersion[80] = {0};
    ret = qarnNvmlSystemGetNVMLVersion(nvmlVersion, sizeof nvmlVersion);
    if (ret != NVML_SUCCESS) {
        QARN_NVML_ERR("nvmlSystemGetNVMLVersion failed: %s", qarnNvmlErrorText(ret));
        return false;
    }
    int cudaVersion = 0;
    ret = qarnNvmlSystemGetCudaDriverVersion(&cudaVersion);
    if (ret != NVML_SUCCESS) {
        QARN_NVML_ERR("nvmlSystemGetCudaDriverVersion failed: %s", qarnNvmlErrorText(ret));
        return false;
    }
    // The CUDA version comes as major*1000 + minor*10, so 12020 prints as 12.2.
    QARN_NVML_INF("Driver version: %s, NVML library version: %s, CUDA %d.%d", driverVersion, nvmlVersion,
                  cudaVersion / 1000, (cudaVersion % 1000) / 10);
    return true;
}

bool exitNVMLWorkstation() {
    if (nvmlLib.is_loaded()) {
        if (nvmlBound) {
            nvmlReturn_t ret = qarnNvmlShutdown();
            // A failed shutdown returns false before unbinding, which leaves the library loaded
            // and bound.
            if (ret != NVML_SUCCESS) {
                QARN_NVML_ERR("nvmlShutdown failed: %s", qarnNvmlErrorText(ret));
                return false;
            }
        }
        // When the library is loaded but was never bound, only the unbinding and the unload
        // happen.
        nvmlBound = false;
        unbindAll();
        nvmlLib.unload();
    }
    return true;
}
