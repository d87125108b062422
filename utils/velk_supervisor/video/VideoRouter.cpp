/*
 * Keeps the table of GPUs by PCI bus id and the GPU each instance is assigned to. Each device's
 * sum is the total of the scores assigned to it. nvidiaStartup fills the table from NVML.
 * nvidiaAttach picks the device with the lowest sum through the ordered index. resetNvidiaTable
 * then swaps an instance's old score for its new one in that device's sum, and detach swaps it for
 * 0 before the assignment is dropped. The hashed index finds a device by bus id, and the ordered
 * index keeps the devices sorted by sum.
 */
#include "video/VideoRouter.h"

#include <qarn/QarnLogger.h>

#include <cinttypes>
#include <stdexcept>

#include "video/VideoControl.h"

#define QARN_NVML_ERR(...) QARN_LOG(QarnLogError | QarnLogModuleNvmlCuda120, __VA_ARGS__)
#define QARN_NVML_INF(...) QARN_LOG(QarnLogInfo | QarnLogModuleNvmlCuda120, __VA_ARGS__)

// Any failed NVML call ends the scan with false; the devices added before it stay in the table.
bool VideoRouter::nvidiaStartup() {
    if (!isNVMLLoaded())
        throw std::runtime_error("NVML library was not loaded for Video Router");
    unsigned int count = 0;
    nvmlReturn_t ret = qarnNvmlDeviceGetCount(&count);
    if (ret != NVML_SUCCESS) {
        QARN_NVML_ERR("nvmlDeviceGetCount failed: %s", qarnNvmlErrorText(ret));
        return false;
    }
    for (unsigned int index = 0; index < count; ++index) {
        nvmlDevice_t device = nullptr;
        ret = qarnNvmlDeviceGetHandleByIndex(index, &device);
        if (ret != NVML_SUCCESS) {
            QARN_NVML_ERR("nvmlDeviceGetHandleByIndex failed: %s (index=%d)", qarnNvmlErrorText(ret), index);
            return false;
        }
        nvmlPciInfo_t pci = {};
        ret = qarnNvmlDeviceGetPciInfo(device, &pci);
        if (ret != NVML_SUCCESS) {
            QARN_NVML_ERR("nvmlDeviceGetPciInfo failed: %s (device=%p) (index=%d)", qarnNvmlErrorText(ret),
                          static_cast<void*>(device), index);
            return false;
        }
        char name[96] = {0};
        ret = qarnNvmlDeviceGetName(device, name, sizeof name);
        if (ret != NVML_SUCCESS) {
            QARN_NVML_ERR("nvmlDeviceGetName failed: %s (device=%p) (index=%d)", qarnNvmlErrorText(ret),
                          static_cast<void*>(device), index);
            return false;
        }
        nvmlMemory_t memory = {};
        ret = qarnNvmlDeviceGetMemoryInfo(device, &memory);
        if (ret != NVML_SUCCESS) {
            qarnLoggerPuts(qarnErrorFileDescriptor, true, QarnLogError | QarnLogModuleNvmlCuda120, __FILE__,
                           __LINE__, "%s", qarnNvmlErrorText(ret));
            return false;
        }
        // Bounds the bus id text before it is logged and used as the device key.
        pci.busId[sizeof pci.busId - 1] = '\0';
        QARN_NVML_INF("Detected %s (%s, VRAM=%u MB)", name, pci.busId,
                      static_cast<unsigned>(memory.total / 1048576));
        addDevice(pci.busId);
    }
    return true;
}

void VideoRouter::addDevice(const std::string& pciBusId) {
    // The hashed unique index refuses a second entry with the same bus id, so a device that is
    // already known keeps its sum.
    _devices.insert(NvidiaVideoEntry{pciBusId, 0});
}

uint64_t VideoRouter::getNvidiaScore(const Json::Value& velkConfig) {
    uint64_t score = 0;
    for (const Json::Value& processor : velkConfig["stream_processors"]) {
        for (const Json::Value& output : processor["outputs"]) {
            const Json::Value& codec = output["output_codec"];
            // Only outputs coded on the nvidia engine add to the score.
            if (codec["engine"] != Json::Value("nvidia"))
                continue;
            const uint32_t width = codec["resolution"]["width"].asUInt();
            const uint32_t height = codec["resolution"]["height"].asUInt();
            uint32_t framerate = codec["framerate"].asUInt();
            // A missing or zero frame rate counts as 25, so 1920x1080 at the default rate scores
            // 51,840,000.
            if (framerate == 0)
                framerate = 25;
            score += static_cast<uint32_t>(width * height * framerate);  // wraps at 2^32
        }
    }
    return score;
}

std::string VideoRouter::nvidiaAttach(const std::string& name, uint64_t score) {
    if (_devices.empty())
        throw std::runtime_error("There are not any nvidia cards to attach config name in Video Router");
    // The first device in sum order has the lowest sum; among equal sums, the order of the
    // non-unique index decides.
    const NvidiaVideoEntry& candidate = *_devices.get<NvidiaVideoOrderedTag>().begin();
    auto found = _velkEntries.find(name);
    const bool created = found == _velkEntries.end();
    // A new name goes to that device with score 0, so the update below adds its full score. A
    // known name keeps its device, and the candidate goes unused.
    if (created)
        found = _velkEntries.emplace(name, VelkVideoEntry{candidate.pciBusId, 0}).first;
    VelkVideoEntry& entry = found->second;
    try {
        resetNvidiaTable(entry, score);
    } catch (...) {
        // A new entry is removed again when the update throws, so no assignment is left whose
        // score is missing from its device's sum.
        if (created)
            _velkEntries.erase(found);
        throw;
    }
    // Stored only after the update, because the update must subtract the old score. Example: a
    // device at 100 with an instance going from 40 to 70 ends at 130.
    entry.score = score;
    QARN_INF("Assign nvidia (%s => %s), balancing score: %" PRIu64, name.c_str(), entry.pciBusId.c_str(),
             score);
    return entry.pciBusId;
}

void VideoRouter::detach(const std::string& name) {
    auto found = _velkEntries.find(name);
    if (found == _velkEntries.end())
        return;
    // Takes the instance's score out of its device's sum while the entry still exists.
    resetNvidiaTable(found->second, 0);
    _velkEntries.erase(found);
}

void VideoRouter::resetNvidiaTable(const VelkVideoEntry& entry, uint64_t newScore) {
    auto& byBusId = _devices.get<NvidiaVideoHashedTag>();
    auto device = byBusId.find(entry.pciBusId);
    // An assignment whose bus id is not in the table changes no sum.
    if (device == byBusId.end())
        return;
    // Keeps the unsigned subtraction below from wrapping.
    if (device->finalScore < entry.score)
        throw std::logic_error("Video Router device score is below an assigned instance's score");
    // modify() keeps the device in place while the new sum still lies between
    // its neighbours' and otherwise moves it behind devices of equal sum.
    byBusId.modify(device,
                   [&](NvidiaVideoEntry& d) { d.finalScore = d.finalScore - entry.score + newScore; });
}
