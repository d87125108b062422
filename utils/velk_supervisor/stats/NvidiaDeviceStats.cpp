/*
 * Reads every GPU that NVML lists into a vector of records kept by the caller, and turns one
 * record into its JSON element. updateNvidiaStats asks NVML for the device count, then takes each
 * device's handle and reads its text fields, PCI id, codec and CUDA usage, memory and bus traffic
 * into the record at that index. Each read that fails is logged and leaves its field as it was, so
 * the record carries values across rounds. NVML must already be loaded and bound through
 * VideoControl before any call here.
 */
#include "stats/NvidiaDeviceStats.h"

#include <qarn/QarnLogger.h>

#include <cstring>

#include "video/VideoControl.h"

#define QARN_NVML_ERR(...) QARN_LOG(QarnLogError | QarnLogModuleNvmlCuda120, __VA_ARGS__)

namespace {

// Size of the one scratch buffer that all text reads of a device share; each read gives NVML this
// whole size.
const unsigned kTextSize = 96;

// One text field through the shared buffer; keeps the old value on failure.
template <typename Reader>
void readText(const Reader& reader, const char* what, nvmlDevice_t device, unsigned index, char* buffer,
              std::string& field) {
    nvmlReturn_t result = reader(device, buffer, kTextSize);
    if (result != NVML_SUCCESS) {
        QARN_NVML_ERR("%s failed: %s (device=%p) (index=%d)", what, qarnNvmlErrorText(result),
                      static_cast<void*>(device), index);
        return;
    }
    // NVML is told the full size, so a reply that fills it may have no terminator; zeroing the
    // last byte keeps the copy below inside the buffer.
    buffer[kTextSize - 1] = '\0';
    field = buffer;
}

void reportFailure(const char* what, nvmlReturn_t result, nvmlDevice_t device, unsigned index) {
    QARN_NVML_ERR("%s failed: %s (device=%p) (index=%d)", what, qarnNvmlErrorText(result),
                  static_cast<void*>(device), index);
}

}  // namespace

void updateNvidiaStats(std::vector<QarnNvidiaDeviceStat>& gpus) {
    unsigned count = 0;
    nvmlReturn_t result = qarnNvmlDeviceGetCount(&count);
    if (result != NVML_SUCCESS) {
        QARN_NVML_ERR("nvmlDeviceGetCount failed: %s", qarnNvmlErrorText(result));
        count = 0;
    }
    for (unsigned index = 0; index < count; ++index) {
        nvmlDevice_t device = nullptr;
        result = qarnNvmlDeviceGetHandleByIndex(index, &device);
        if (result != NVML_SUCCESS) {
            QARN_NVML_ERR("nvmlDeviceGetHandleByIndex failed: %s (index=%d)", qarnNvmlErrorText(result),
                          index);
            continue;
        }
        // The vector is indexed by NVML index. If index 0 gives no handle and index 1 does,
        // resize(2) leaves a zero record at 0 that stays zero until a later round reads that
        // device.
        if (gpus.size() <= index) {
            gpus.resize(index + 1);
        }
        QarnNvidiaDeviceStat& gpu = gpus[index];

        char buffer[kTextSize];
        // Cleared once per device; each text read overwrites it and then forces its own
        // terminator.
        memset(buffer, 0, sizeof buffer);
        readText(qarnNvmlDeviceGetName, "nvmlDeviceGetName", device, index, buffer, gpu.info.name);
        readText(qarnNvmlDeviceGetSerial, "nvmlDeviceGetSerial", device, index, buffer, gpu.info.serial);
        readText(qarnNvmlDeviceGetUUID, "nvmlDeviceGetUUID", device, index, buffer, gpu.info.uuid);

        nvmlPciInfo_t pci;
        memset(&pci, 0, sizeof pci);
        result = qarnNvmlDeviceGetPciInfo(device, &pci);
        if (result == NVML_SUCCESS) {
            // Same bound as for the text fields: the copy cannot run past the fixed busId array.
            pci.busId[sizeof pci.busId - 1] = '\0';
            gpu.info.pciId = pci.busId;
        } else {
            reportFailure("nvmlDeviceGetPciInfo", result, device, index);
        }

        unsigned utilization = 0;
        unsigned samplingPeriod = 100000;
        result = qarnNvmlDeviceGetDecoderUtilization(device, &utilization, &samplingPeriod);
        if (result == NVML_SUCCESS) {
            gpu.nvdec = utilization;
        } else {
            reportFailure("nvmlDeviceGetDecoderUtilization", result, device, index);
        }
        // NVML writes the period it used back through this pointer, so it is set again before the
        // encoder call.
        samplingPeriod = 100000;
        result = qarnNvmlDeviceGetEncoderUtilization(device, &utilization, &samplingPeriod);
        if (result == NVML_SUCCESS) {
            gpu.nvenc = utilization;
        } else {
            reportFailure("nvmlDeviceGetEncoderUtilization", result, device, index);
        }

        nvmlUtilization_t rates;
        result = qarnNvmlDeviceGetUtilizationRates(device, &rates);
        if (result == NVML_SUCCESS) {
            gpu.cuda = rates.gpu;
            gpu.bandwidth = rates.memory;
        } else {
            reportFailure("nvmlDeviceGetUtilizationRates", result, device, index);
        }

        nvmlMemory_t memory;
        result = qarnNvmlDeviceGetMemoryInfo(device, &memory);
        if (result == NVML_SUCCESS) {
            gpu.memFree = memory.free;
            gpu.memTotal = memory.total;
            gpu.memUsed = memory.used;
        } else {
            reportFailure("nvmlDeviceGetMemoryInfo", result, device, index);
        }

        // The bus traffic both ways: NVML has one counter per direction.
        unsigned tx = 0;
        unsigned rx = 0;
        // RX is read only when TX succeeded, and if either fails pcie keeps its old value.
        // Example: TX 1200 and RX 300 KB/s give pcie 1500.
        result = qarnNvmlDeviceGetPcieThroughput(device, NVML_PCIE_UTIL_TX_BYTES, &tx);
        if (result == NVML_SUCCESS) {
            result = qarnNvmlDeviceGetPcieThroughput(device, NVML_PCIE_UTIL_RX_BYTES, &rx);
        }
        if (result == NVML_SUCCESS) {
            gpu.pcie = tx + rx;
        } else {
            QARN_NVML_ERR("nvmlDeviceGetPcieThroughput failed: %s", qarnNvmlErrorText(result));
        }
    }
}

// The memory byte counts are cast to Json::UInt64 so they use the JSON library's 64-bit
// constructor. bandwidth is a top-level field of the record but appears inside "mem".
Json::Value nvidiaDeviceJson(const QarnNvidiaDeviceStat& gpu) {
    Json::Value value(Json::objectValue);
    value["type"] = "nvidia";
    value["pciid"] = gpu.info.pciId;
    value["name"] = gpu.info.name;
    value["serial"] = gpu.info.serial;
    value["uuid"] = gpu.info.uuid;
    value["nvdec"] = gpu.nvdec;
    value["nvenc"] = gpu.nvenc;
    value["cuda"] = gpu.cuda;
    value["pcie"] = gpu.pcie;
    Json::Value mem(Json::objectValue);
    mem["used"] = static_cast<Json::UInt64>(gpu.memUsed);
    mem["free"] = static_cast<Json::UInt64>(gpu.memFree);
    mem["total"] = static_cast<Json::UInt64>(gpu.memTotal);
    mem["bandwidth"] = gpu.bandwidth;
    value["mem"] = mem;
    return value;
}
