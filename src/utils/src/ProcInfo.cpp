/*
 * Host and process statistics from sysinfo, /proc files and getifaddrs. The CPU sampler keeps its
 * previous reading in two atomics shared by every call, so each result covers the interval since
 * the last call. Process status is read either fully into a map or by a leaner scan for two keys;
 * network status merges IPv4 addresses and /proc/net/dev counters into one map keyed by interface
 * name.
 */
#include <qarn/NSUtils.h>
#include <qarn/ProcInfo.h>
#include <qarn/QarnLogger.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// Previous sample of the CPU sampler; 64-bit so that long-running hosts do not overflow.
std::atomic<uint64_t> totalCPUHz(0);
std::atomic<uint64_t> workCPUHz(0);

// Dotted IPv4 text of an AF_INET address; empty for null (an interface may have no netmask) and
// for a failed conversion, since the buffer starts empty.
std::string inetText(const sockaddr* addr) {
    if (addr == nullptr) {
        return std::string();
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof(text));
    return text;
}

// Zero-initialised so that counters a format version lacks, or that sscanf could not read, stay 0.
struct NetDevCounters {
    unsigned long long rxBytes = 0, rxPackets = 0, txBytes = 0, txPackets = 0;
    unsigned rxErrors = 0, rxDrops = 0, rxFifo = 0, rxFrame = 0, rxCompressed = 0, rxMulticast = 0;
    unsigned txErrors = 0, txDrops = 0, txFifo = 0, collisions = 0, carrier = 0, txCompressed = 0;
};

// Scans the counters after the ":" of a /proc/net/dev line; a "%n" stands in for
// a counter that the format version lacks.
void scanNetDevCounters(const char* text, int version, NetDevCounters& c) {
    // Receives the input positions of the "%n" placeholders; never read.
    int skip = 0;
    switch (version) {
        // Sixteen counters: eight received, eight sent, including the compressed and multicast
        // columns.
        case 2:
            sscanf(text, "%llu%llu%u%u%u%u%u%u%llu%llu%u%u%u%u%u%u", &c.rxBytes, &c.rxPackets, &c.rxErrors,
                   &c.rxDrops, &c.rxFifo, &c.rxFrame, &c.rxCompressed, &c.rxMulticast, &c.txBytes,
                   &c.txPackets, &c.txErrors, &c.txDrops, &c.txFifo, &c.collisions, &c.carrier,
                   &c.txCompressed);
            break;
        // No compressed or multicast columns: the two "%n" take their places on the receive side,
        // and the sent side stops at carrier.
        case 1:
            sscanf(text, "%llu%llu%u%u%u%u%n%n%llu%llu%u%u%u%u%u", &c.rxBytes, &c.rxPackets, &c.rxErrors,
                   &c.rxDrops, &c.rxFifo, &c.rxFrame, &skip, &skip, &c.txBytes, &c.txPackets, &c.txErrors,
                   &c.txDrops, &c.txFifo, &c.collisions, &c.carrier);
            break;
        // No byte columns either: "%n" stands where each byte count would be, so both byte
        // counters stay 0.
        default:
            sscanf(text, "%n%llu%u%u%u%u%n%n%n%llu%u%u%u%u%u", &skip, &c.rxPackets, &c.rxErrors, &c.rxDrops,
                   &c.rxFifo, &c.rxFrame, &skip, &skip, &skip, &c.txPackets, &c.txErrors, &c.txDrops,
                   &c.txFifo, &c.collisions, &c.carrier);
            break;
    }
}

}  // namespace

// Seconds since boot; 0 when sysinfo fails.
long ProcInfo::getUptime() {
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        return 0;
    }
    return info.uptime;
}

// The raw freeram count, which sysinfo gives in units of mem_unit bytes; 0 on failure.
unsigned long ProcInfo::getFreeMemory() {
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        return 0;
    }
    return info.freeram;
}

// The map is cleared first, so a missing file yields an empty map. Lines without a colon are
// skipped, a repeated key keeps its last value, and "VmRSS:\t  1234 kB" becomes key "VmRSS", value
// "1234 kB".
void ProcInfo::parseProcStatus(int pid, std::map<std::string, std::string>& out, const char* procRoot) {
    out.clear();
    std::ifstream in(std::string(procRoot) + "/" + std::to_string(pid) + "/status");
    if (!in) {
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        out[NSUtils::trim(key)] = NSUtils::trim(value);
    }
}

namespace {

// The whole file in one go: the statistics read every instance's status file
// once a second, and a stream with a map per file cost as much again as the
// kernel's side. False when it cannot be opened.
bool readWholeFile(const std::string& path, std::string& out) {
    // Appends to `out` without clearing it; a read error ends the loop like end of file and still
    // returns true.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace

// Fields of `out` whose key is absent, or whose file cannot be read, keep the values they had.
void ProcInfo::getProcStatus(int pid, ProcStatus& out, const char* procRoot) {
    std::string text;
    if (!readWholeFile(std::string(procRoot) + "/" + std::to_string(pid) + "/status", text)) {
        return;
    }
    // The same reading as parseProcStatus (trimmed keys and values, the last
    // line of a key wins), looking only at the two keys wanted.
    std::string rss, threads;
    bool haveRss = false, haveThreads = false;
    auto isBlank = [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; };
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        // The search may find a colon on a later line; the check against `end` rejects it so the
        // line counts as having none.
        size_t colon = text.find(':', start);
        if (colon < end) {
            size_t keyBegin = start, keyEnd = colon;
            while (keyBegin < keyEnd && isBlank(text[keyBegin])) {
                ++keyBegin;
            }
            while (keyEnd > keyBegin && isBlank(text[keyEnd - 1])) {
                --keyEnd;
            }
            const size_t keyLength = keyEnd - keyBegin;
            // The length test makes the match exact: without it "VmRSSx" would pass the
            // five-character compare.
            const bool isRss = keyLength == 5 && text.compare(keyBegin, 5, "VmRSS") == 0;
            const bool isThreads = keyLength == 7 && text.compare(keyBegin, 7, "Threads") == 0;
            if (isRss || isThreads) {
                std::string value = text.substr(colon + 1, end - colon - 1);
                NSUtils::trim(value);
                (isRss ? rss : threads) = value;
                (isRss ? haveRss : haveThreads) = true;
            }
        }
        // For a last line without a newline `end` is the size, so `start` passes it and the loop
        // ends.
        start = end + 1;
    }
    if (haveRss) {
        // "1234 kB" gives 1234 * 1024 = 1,263,616 bytes; a value with no blank is not used.
        size_t blank = rss.find(' ');
        if (blank != std::string::npos) {
            out.vmRss = NSUtils::from_string<uint64_t>(rss.substr(0, blank)) * 1024;
        }
    }
    if (haveThreads) {
        out.threads = NSUtils::from_string<int32_t>(threads);
    }
}

void ProcInfo::dumpLogMemoryUse(int pid) {
    ProcStatus status;
    getProcStatus(pid, status);
    // Converts bytes back to KiB; if the status could not be read, the value is whatever
    // ProcStatus starts with.
    QARN_DBG("Memory used by application: %ld Kb", static_cast<long>(status.vmRss / 1024));
}

// Reads the aggregate "cpu" line of the stat file and its first seven fields; any later fields are
// not counted in the total.
float ProcInfo::getCpuUsage(const char* statPath) {
    std::ifstream in(statPath);
    if (!in) {
        return 0;
    }
    std::string word;
    in >> word;
    if (word != "cpu") {
        QARN_DBG("Unknown cpu usage format");
        return 0;
    }
    std::string rest;
    std::getline(in, rest);
    std::istringstream fields(rest);
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    fields >> user >> nice >> system >> idle >> iowait >> irq >> softirq;

    uint64_t work = user + nice + system;
    uint64_t total = work + idle + iowait + irq + softirq;
    // The new sample becomes the baseline before the checks, so even a call that returns 0 sets
    // the interval start for the next one.
    uint64_t previousTotal = totalCPUHz.exchange(total);
    uint64_t previousWork = workCPUHz.exchange(work);
    // First call, or no tick since the previous sample (or counters that went
    // backwards): there is no interval to measure.
    if (previousTotal == 0 || total <= previousTotal || work < previousWork) {
        return 0;
    }
    // Previous work 1000 of total 5000, now 1250 of 6000: 250 * 100 / 1000 = 25 percent.
    return static_cast<float>(work - previousWork) * 100.0f / static_cast<float>(total - previousTotal);
}

// `out` is not cleared. The address pass adds each IPv4 interface, and one with several IPv4
// addresses keeps the last listed; the counter pass then fills counters by name, adding entries
// with empty addresses for interfaces that have no IPv4 address.
void ProcInfo::getNetworkInterfacesStatus(NetworkInterfacesStatus& out, const char* netDevPath) {
    ifaddrs* addrs = nullptr;
    if (getifaddrs(&addrs) == 0) {
        for (ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) {
                continue;
            }
            NetworkInterfaceStatus status;
            status.name = a->ifa_name;
            status.ip = inetText(a->ifa_addr);
            status.netmask = inetText(a->ifa_netmask);
            out[status.name] = status;
        }
        freeifaddrs(addrs);
    }

    std::ifstream in(netDevPath);
    if (!in) {
        QARN_ERR("Unable to open %s", netDevPath);
        return;
    }
    std::string line;
    // Skips both header lines; the second, with the column names, decides the format: "compressed"
    // means 2, else "bytes" means 1, else 0.
    std::getline(in, line);
    std::getline(in, line);
    int version = 0;
    if (line.find("compressed") != std::string::npos) {
        version = 2;
    } else if (line.find("bytes") != std::string::npos) {
        version = 1;
    }
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            QARN_ERR("Line format error: %s", line.c_str());
            continue;
        }
        // Names are padded with leading blanks; the colon follows the name directly, so only the
        // left side needs trimming.
        std::string name = line.substr(0, colon);
        NSUtils::ltrim(name);
        NetDevCounters counters;
        scanNetDevCounters(line.c_str() + colon + 1, version, counters);
        // Of the scanned counters only bytes, packets and errors in each direction are kept.
        NetworkInterfaceStatus& status = out[name];
        status.rxBytes = counters.rxBytes;
        status.rxPackets = counters.rxPackets;
        status.rxErrors = counters.rxErrors;
        status.txBytes = counters.txBytes;
        status.txPackets = counters.txPackets;
        status.txErrors = counters.txErrors;
    }
}
