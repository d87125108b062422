/*
 * Reads network interface details. getInterfaces lists names from a /proc/net/dev-style file.
 * getInterfaceInfo fills in one interface's MAC, address and netmask through ioctl calls on a
 * short-lived datagram socket. getMainMacAddress combines the two to return the first non-loopback
 * interface with a nonzero MAC. STBMacAddr and STBIpAddr hold raw bytes and print them as text; an
 * all-zero MAC means none was found.
 */
#include <qarn/QarnLogger.h>
#include <qarn/STBUtils.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

STBMacAddr::STBMacAddr() {
    memset(_addr, 0, sizeof(_addr));
}

STBMacAddr::STBMacAddr(const ether_addr& addr) {
    memcpy(_addr, addr.ether_addr_octet, sizeof(_addr));
}

STBMacAddr::STBMacAddr(const uint8_t bytes[6]) {
    memcpy(_addr, bytes, sizeof(_addr));
}

bool STBMacAddr::empty() const {
    for (uint8_t b : _addr) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

// 18 bytes hold six upper-case hex pairs, five colons and the terminating zero.
std::string STBMacAddr::toString() const {
    char text[18];
    snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", _addr[0], _addr[1], _addr[2], _addr[3],
             _addr[4], _addr[5]);
    return text;
}

STBIpAddr::STBIpAddr() {
    _addr.s_addr = 0;
}

bool STBIpAddr::empty() const {
    return _addr.s_addr != 0;
}

std::string STBIpAddr::toString() const {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&_addr.s_addr);
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

std::string STBInterfaceInfo::dump() const {
    return "Interface:" + name + " Mac:" + mac.toString() + " Ip:" + ip.toString() +
           " Netmask:" + netmask.toString();
}

std::vector<std::string> STBUtils::getInterfaces(const char* netDevPath) {
    std::vector<std::string> names;
    std::ifstream in(netDevPath);
    if (!in) {
        QARN_ERR("Can not get interface list (/proc/net/dev opening error).");
        return names;
    }
    std::string line;
    // The first two lines are column headings.
    std::getline(in, line);
    std::getline(in, line);
    // Stops at end of file or at an empty line. A line without a colon ends the list, keeping the
    // names already read.
    while (std::getline(in, line) && !line.empty()) {
        size_t start = line.find_first_not_of(" \t");
        size_t colon = line.find(':');
        if (start == std::string::npos || colon == std::string::npos) {
            QARN_ERR("Error parsing /proc/net/dev");
            break;
        }
        // The name runs from the first non-blank character to the first colon, so "  eth0: 1234
        // ..." yields "eth0".
        names.push_back(line.substr(start, colon - start));
    }
    return names;
}

int STBUtils::getInterfaceInfo(STBInterfaceInfo& info, const char* name) {
    info.name = name;
    // Descriptor 0 is a valid socket when standard input was closed.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return -999;
    }
    ifreq request;

    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, name, IFNAMSIZ);
    // The three queries are independent. A failed ioctl leaves that field unchanged and the
    // function still returns 0; only a failed socket gives -999.
    if (ioctl(sock, SIOCGIFHWADDR, &request) == 0) {
        info.mac = STBMacAddr(reinterpret_cast<const uint8_t*>(request.ifr_hwaddr.sa_data));
    }

    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, name, IFNAMSIZ);
    if (ioctl(sock, SIOCGIFADDR, &request) == 0) {
        info.ip = STBIpAddr(reinterpret_cast<const sockaddr_in*>(&request.ifr_addr)->sin_addr);
    }

    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, name, IFNAMSIZ);
    if (ioctl(sock, SIOCGIFNETMASK, &request) == 0) {
        info.netmask = STBIpAddr(reinterpret_cast<const sockaddr_in*>(&request.ifr_netmask)->sin_addr);
    }

    close(sock);
    return 0;
}

STBMacAddr STBUtils::getMainMacAddress(const char* netDevPath) {
    std::vector<std::string> names = getInterfaces(netDevPath);
    if (names.empty()) {
        QARN_WRN("STBUtils::getMainMacAddress - No network interface are available.");
        return STBMacAddr();
    }
    for (const std::string& name : names) {
        // Skips every name that begins with "lo", not only "lo" itself.
        if (name.compare(0, 2, "lo") == 0) {
            continue;
        }
        STBInterfaceInfo info;
        // After a failed lookup, info.mac is still as constructed, so the check below moves on to
        // the next name.
        if (getInterfaceInfo(info, name.c_str()) != 0) {
            QARN_ERR("Can't get information on interface %s", name.c_str());
        }
        if (!info.mac.empty()) {
            return info.mac;
        }
    }
    QARN_WRN("STBUtils::getMainMacAddress - Can't find any valid MAC on the availale interfaces.");
    return STBMacAddr();
}

// Returns -3 without reading the name or touching the output value.
int STBUtils::getBootLoaderEnv(const std::string&, std::string&) {
    return -3;
}

// Returns -3 without using either argument.
int STBUtils::setBootLoaderEnv(const std::string&, const std::string&) {
    return -3;
}
