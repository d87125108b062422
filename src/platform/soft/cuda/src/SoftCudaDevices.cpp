#include "SoftCudaDevices.h"

#include <QarnSoftNv.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

std::string key(int i, const char* what) {
    return "QARN_SOFT_CUDA_DEVICE" + std::to_string(i) + "_" + what;
}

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

}  // namespace

std::vector<SoftCudaDevice> SoftCudaDevices::fromSettings() {
    std::vector<SoftCudaDevice> devices;
    int64_t count = qarnSoftSettingInt("QARN_SOFT_CUDA_DEVICES", 1);
    for (int i = 0; i < count && i < 64; ++i) {
        SoftCudaDevice d;
        d.name = qarnSoftSetting(key(i, "NAME").c_str(), "NVIDIA Soft GPU");
        d.bus = i + 1;
        std::string busId = qarnSoftSetting(key(i, "PCI_BUS_ID").c_str(), "");
        if (!busId.empty())
            parseBusId(busId, &d.domain, &d.bus, &d.device, &d.function);
        d.totalMemory = static_cast<size_t>(qarnSoftSettingInt(key(i, "MEMORY_MB").c_str(), 8192)) << 20;
        std::string cc = qarnSoftSetting(key(i, "CC").c_str(), "7.5");
        std::sscanf(cc.c_str(), "%d.%d", &d.ccMajor, &d.ccMinor);
        d.multiProcessors = static_cast<int>(qarnSoftSettingInt(key(i, "SM_COUNT").c_str(), 40));
        devices.push_back(d);
    }
    return devices;
}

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

std::string SoftCudaDevices::busIdText(const SoftCudaDevice& d) {
    char text[32];
    std::snprintf(text, sizeof(text), "%04X:%02X:%02X.%X", d.domain & 0xffff, d.bus & 0xff, d.device & 0xff,
                  d.function & 0xf);
    return text;
}
