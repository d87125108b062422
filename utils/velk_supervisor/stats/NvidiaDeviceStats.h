// What the statistics report per NVIDIA GPU, and its reader over the NVML
// function table (video/VideoControl.h). Values stay 0 until first read.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

struct QarnNvidiaDeviceInfo {
    std::string name;
    std::string serial;
    std::string uuid;
    std::string pciId;  // NVML's extended bus id text
};

struct QarnNvidiaDeviceStat {
    QarnNvidiaDeviceInfo info;
    uint32_t nvdec = 0;  // percent
    uint32_t nvenc = 0;  // percent
    uint32_t cuda = 0;   // percent
    uint32_t pcie = 0;   // KB/s, transmit plus receive
    uint64_t memFree = 0;
    uint64_t memTotal = 0;
    uint64_t memUsed = 0;
    uint32_t bandwidth = 0;  // memory controller, percent
};

// Reads every GPU (index = NVML index; the vector only grows). Each failed
// read is logged and keeps the field's previous value. NVML must be loaded.
void updateNvidiaStats(std::vector<QarnNvidiaDeviceStat>& gpus);

// The "hardware" element of one GPU.
Json::Value nvidiaDeviceJson(const QarnNvidiaDeviceStat& gpu);
