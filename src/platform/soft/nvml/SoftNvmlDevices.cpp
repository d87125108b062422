/*
 * Builds the soft NVML's device list from one setting: a decimal count makes that many default
 * devices, anything else is read as ';'-separated entries of ','-separated key=value fields, each
 * entry overriding one default device. A missing setting counts as "1"; unknown keys and fields
 * without '=' are ignored.
 */
#include "SoftNvmlDevices.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {
// Defaults follow the index: index 3 gives serial "QSG0000000003", bus 4 and the index as the
// UUID's last 12 hex digits; memory is 8192 << 20 bytes.
nvmlDevice_st defaultDevice(unsigned index) {
    nvmlDevice_st d;
    char text[64];
    d.name = "Qarn Soft GPU";
    snprintf(text, sizeof text, "QSG%010u", index);
    d.serial = text;
    snprintf(text, sizeof text, "GPU-5a0f7e00-0000-4000-8000-%012x", index);
    d.uuid = text;
    d.bus = index + 1;
    snprintf(text, sizeof text, "%08X:%02X:%02X.0", d.domain, d.bus, d.device);
    d.busId = text;
    d.memoryTotal = 8192ull << 20;
    return d;
}

unsigned long long number(const std::string& text) {
    // Base 0: a "0x" prefix reads as hexadecimal, a leading 0 as octal; text that is no number
    // gives 0.
    return strtoull(text.c_str(), nullptr, 0);
}

// Fills the bus numbers from a "domain:bus:device.function" text.
void parseBusId(nvmlDevice_st& d) {
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    // Only a full four-field match updates the numbers; otherwise they keep their defaults while
    // busId already holds the new text. The function number is read but not kept.
    if (sscanf(d.busId.c_str(), "%x:%x:%x.%x", &domain, &bus, &device, &function) == 4) {
        d.domain = domain;
        d.bus = bus;
        d.device = device;
    }
}
}  // namespace

std::vector<nvmlDevice_st> softNvmlParseDevices(const char* setting) {
    std::vector<nvmlDevice_st> devices;
    const std::string text = setting ? setting : "1";
    // "0" gives no devices; an empty setting fails this test and gives none through the list path.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        unsigned count = static_cast<unsigned>(number(text));
        for (unsigned i = 0; i < count; ++i)
            devices.push_back(defaultDevice(i));
        return devices;
    }
    std::istringstream list(text);
    std::string entry;
    while (std::getline(list, entry, ';')) {
        // Empty entries, as in "a;;b" or after a trailing ';', add no device.
        if (entry.empty())
            continue;
        nvmlDevice_st d = defaultDevice(static_cast<unsigned>(devices.size()));
        std::istringstream fields(entry);
        std::string field;
        while (std::getline(fields, field, ',')) {
            const size_t eq = field.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = field.substr(0, eq);
            const std::string value = field.substr(eq + 1);
            if (key == "name")
                d.name = value;
            else if (key == "serial")
                d.serial = value;
            else if (key == "uuid")
                d.uuid = value;
            else if (key == "busid") {
                d.busId = value;
                parseBusId(d);
            } else if (key == "memory_mb")
                d.memoryTotal = number(value) << 20;
            else if (key == "memory_used_mb")
                d.memoryUsed = number(value) << 20;
            else if (key == "gpu")
                d.gpuUtil = static_cast<unsigned>(number(value));
            else if (key == "mem")
                d.memoryUtil = static_cast<unsigned>(number(value));
            else if (key == "enc")
                d.encoderUtil = static_cast<unsigned>(number(value));
            else if (key == "dec")
                d.decoderUtil = static_cast<unsigned>(number(value));
            else if (key == "pcie_tx")
                d.pcieTx = static_cast<unsigned>(number(value));
            else if (key == "pcie_rx")
                d.pcieRx = static_cast<unsigned>(number(value));
        }
        devices.push_back(d);
    }
    return devices;
}
