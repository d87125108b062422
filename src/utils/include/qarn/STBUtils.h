// Network interface queries of the host: names, MAC, IPv4 address and netmask.
#pragma once

#include <netinet/ether.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

class STBMacAddr {
public:
    STBMacAddr();
    explicit STBMacAddr(const ether_addr& addr);
    explicit STBMacAddr(const uint8_t bytes[6]);

    const uint8_t* get() const { return _addr; }
    // True when all six bytes are 0.
    bool empty() const;
    // "00:1A:2B:3C:4D:5E"
    std::string toString() const;

private:
    uint8_t _addr[6];
};

class STBIpAddr {
public:
    STBIpAddr();
    explicit STBIpAddr(const in_addr& addr) : _addr(addr) {}

    const in_addr& get() const { return _addr; }
    // NOTE: true when the address is NOT 0.0.0.0 - the opposite sense of
    // STBMacAddr::empty(); host programs rely on it.
    bool empty() const;
    // Dotted quad of the bytes in memory (network) order.
    std::string toString() const;

private:
    in_addr _addr;  // network byte order
};

struct STBInterfaceInfo {
    std::string name;
    STBMacAddr mac;
    STBIpAddr ip;
    STBIpAddr netmask;

    // "Interface:<name> Mac:<mac> Ip:<ip> Netmask:<netmask>"
    std::string dump() const;
};

class STBUtils {
public:
    // Interface names from /proc/net/dev, in file order; empty on error.
    static std::vector<std::string> getInterfaces(const char* netDevPath = "/proc/net/dev");
    // Fills name, MAC, IP and netmask; a failing query leaves its field as it was.
    // 0, or -999 when no socket could be made.
    static int getInterfaceInfo(STBInterfaceInfo& info, const char* name);
    // First non-zero MAC of an interface whose name does not start with "lo"; zeros if none.
    static STBMacAddr getMainMacAddress(const char* netDevPath = "/proc/net/dev");
    // Boot loader environment is not supported here: always -3, value untouched.
    static int getBootLoaderEnv(const std::string& key, std::string& value);
    static int setBootLoaderEnv(const std::string& key, const std::string& value);
};
