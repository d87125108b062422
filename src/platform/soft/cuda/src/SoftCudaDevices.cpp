/*
 * Builds the list of simulated CUDA devices and converts PCI bus ids between text and numbers.
 * fromSettings first decides how many devices there are and which per-device defaults apply, taken
 * from QARN_SOFT_CUDA_DEVICES or, when that is unset, from the soft NVML's device list. Per-index
 * QARN_SOFT_CUDA_DEVICE<i>_* settings then override each field. parseBusId accepts
 * "[domain:]bus:device[.function]" and busIdText writes the full "DDDD:BB:DD.F" form in uppercase
 * hex, so a parsed id prints back in normalized form.
 */
#include "SoftCudaDevices.h"

#include <QarnSoftNv.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {

// key(0, "NAME") yields "QARN_SOFT_CUDA_DEVICE0_NAME".
std::string key(int i, const char* what) {
    return "QARN_SOFT_CUDA_DEVICE" + std::to_string(i) + "_" + what;
}

// Only 1 to maxDigits plain hex digits pass, with no sign, "0x" or spaces, all of which strtol
// would otherwise accept. With maxDigits 2, "3b" gives 59 and "100" fails.
bool parseHex(const std::string& s, int maxDigits, int* out) {
    if (s.empty() || static_cast<int>(s.size()) > maxDigits)
        return false;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    *out = static_cast<int>(std::strtol(s.c_str(), nullptr, 16));
    return true;
}

// The soft NVML's device list ("key=value,...;..." or a count), so that one setting describes the cards
// to both libraries; only name, busid and memory_mb concern the driver.
std::vector<std::map<std::string, std::string>> nvmlDevices(const char* text) {
    std::vector<std::map<std::string, std::string>> devices;
    std::string all(text);
    // Text without '=' is a bare count: "3" gives three empty maps that use every default, and a
    // negative or non-numeric count gives none. Empty text goes to the parser and also yields no
    // devices.
    if (!all.empty() && all.find('=') == std::string::npos) {
        devices.resize(static_cast<size_t>(std::max(0L, std::strtol(all.c_str(), nullptr, 10))));
        return devices;
    }
    std::stringstream list(all);
    std::string entry;
    // "name=A,busid=01:00.0;memory_mb=4096" yields two maps. Fields without '=' are dropped, and a
    // repeated key keeps its last value.
    while (std::getline(list, entry, ';')) {
        std::map<std::string, std::string> keys;
        std::stringstream fields(entry);
        std::string field;
        while (std::getline(fields, field, ',')) {
            size_t eq = field.find('=');
            if (eq != std::string::npos)
                keys[field.substr(0, eq)] = field.substr(eq + 1);
        }
        devices.push_back(keys);
    }
    return devices;
}

}  // namespace

// With neither variable set, described holds one empty map, giving a single device built entirely
// from defaults and overrides.
std::vector<SoftCudaDevice> SoftCudaDevices::fromSettings() {
    std::vector<std::map<std::string, std::string>> described(1);
    const char* own = std::getenv("QARN_SOFT_CUDA_DEVICES");
    const char* nvml = std::getenv("QARN_SOFT_NVML_DEVICES");
    // The count variable wins even when the NVML list is also set. It is read through
    // qarnSoftSettingInt with default 1 and clamped below at 0.
    if (own)
        described.assign(
            static_cast<size_t>(std::max<int64_t>(0, qarnSoftSettingInt("QARN_SOFT_CUDA_DEVICES", 1))), {});
    else if (nvml)
        described = nvmlDevices(nvml);
    std::vector<SoftCudaDevice> devices;
    // At most 64 devices are built; n is both the position in the list and the suffix used for
    // override keys.
    for (size_t n = 0; n < described.size() && n < 64; ++n) {
        int i = static_cast<int>(n);
        const auto& keys = described[n];
        auto value = [&](const char* key, const char* def) {
            auto it = keys.find(key);
            return it == keys.end() ? std::string(def) : it->second;
        };
        SoftCudaDevice d;
        d.name = qarnSoftSetting(key(i, "NAME").c_str(), value("name", "Qarn Soft GPU").c_str());
        // Defaulting bus to i+1 gives each device a distinct id without configuration. A malformed
        // bus id keeps this default, because parseBusId writes its outputs only on success.
        d.bus = i + 1;
        std::string busId = qarnSoftSetting(key(i, "PCI_BUS_ID").c_str(), value("busid", "").c_str());
        if (!busId.empty())
            parseBusId(busId, &d.domain, &d.bus, &d.device, &d.function);
        // memory_mb from the NVML list only supplies the default for the MEMORY_MB override. The
        // shift converts MiB to bytes, so 8192 becomes 8589934592.
        int64_t memory = std::strtoll(value("memory_mb", "8192").c_str(), nullptr, 10);
        d.totalMemory = static_cast<size_t>(qarnSoftSettingInt(key(i, "MEMORY_MB").c_str(), memory)) << 20;
        std::string cc = qarnSoftSetting(key(i, "CC").c_str(), "7.5");
        // Fields that sscanf cannot read keep their struct defaults: "8" sets only ccMajor to 8,
        // leaving ccMinor at 5.
        std::sscanf(cc.c_str(), "%d.%d", &d.ccMajor, &d.ccMinor);
        d.multiProcessors = static_cast<int>(qarnSoftSettingInt(key(i, "SM_COUNT").c_str(), 40));
        devices.push_back(d);
    }
    return devices;
}

// The function part after the first '.' is split off first and must be one hex digit. The rest is
// split on ':'; with three parts the first is the domain, up to 8 digits. Bus and device take at
// most 2 digits each, so "0000:3b:00.1" gives 0, 59, 0, 1 and "3b:00" gives 0, 59, 0, 0.
bool SoftCudaDevices::parseBusId(const std::string& text, int* domain, int* bus, int* device, int* function) {
    std::string rest = text;
    int f = 0;
    size_t dot = rest.find('.');
    if (dot != std::string::npos) {
        if (!parseHex(rest.substr(dot + 1), 1, &f))
            return false;
        rest = rest.substr(0, dot);
    }
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t colon = rest.find(':', pos);
        parts.push_back(rest.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
        if (colon == std::string::npos)
            break;
        pos = colon + 1;
    }
    int dom = 0, b = 0, dev = 0;
    if (parts.size() == 3) {
        if (!parseHex(parts[0], 8, &dom))
            return false;
        parts.erase(parts.begin());
    }
    if (parts.size() != 2 || !parseHex(parts[0], 2, &b) || !parseHex(parts[1], 2, &dev))
        return false;
    *domain = dom;
    *bus = b;
    *device = dev;
    *function = f;
    return true;
}

// Each field is masked to the width it is printed with. Bus 59, device 0 and function 1 give
// "0000:3B:00.1".
std::string SoftCudaDevices::busIdText(const SoftCudaDevice& d) {
    char text[32];
    std::snprintf(text, sizeof(text), "%04X:%02X:%02X.%X", d.domain & 0xffff, d.bus & 0xff, d.device & 0xff,
                  d.function & 0xf);
    return text;
}
