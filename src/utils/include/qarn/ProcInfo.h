// Readers of the host's and a process's state from sysinfo and /proc. They never
// throw: a file that cannot be read leaves the outputs untouched or empty. The
// path parameters default to the real /proc files and exist so that other
// roots can be read.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The reader does not clear it: a field whose line is missing keeps its value.
struct ProcStatus {
    uint64_t vmRss = 0;  // resident size, bytes
    int32_t threads = 0;
};

struct NetworkInterfaceStatus {
    std::string name;
    std::string ip;  // dotted IPv4, empty when the interface has none
    std::string netmask;
    uint64_t rxBytes = 0;
    uint64_t rxPackets = 0;
    uint32_t rxErrors = 0;
    uint64_t txBytes = 0;
    uint64_t txPackets = 0;
    uint32_t txErrors = 0;
};

typedef std::map<std::string, NetworkInterfaceStatus> NetworkInterfacesStatus;

class ProcInfo {
public:
    // Seconds since boot.
    static long getUptime();
    // sysinfo's free RAM, in its memory units (not multiplied).
    static unsigned long getFreeMemory();
    // Key/value pairs of <procRoot>/<pid>/status, both trimmed; empty when unreadable.
    static void parseProcStatus(int pid, std::map<std::string, std::string>& out,
                                const char* procRoot = "/proc");
    // VmRSS (as bytes) and Threads of the process.
    static void getProcStatus(int pid, ProcStatus& out, const char* procRoot = "/proc");
    // One debug line with the resident size in kB.
    static void dumpLogMemoryUse(int pid);
    // Percentage of non-idle CPU time since the previous call; 0 on the first call,
    // when the file is unreadable or unknown, and when no tick passed. Keeps the
    // previous sample process-wide: meant for one sampling thread.
    static float getCpuUsage(const char* statPath = "/proc/stat");
    // IPv4 address, netmask and traffic counters per interface.
    static void getNetworkInterfacesStatus(NetworkInterfacesStatus& out,
                                           const char* netDevPath = "/proc/net/dev");
};
