/*
 * Tests STBUtils and its value types: text forms of MAC and IPv4 addresses and of interface info,
 * reading interface names from a file in /proc/net/dev form, per-interface queries, the main MAC
 * lookup and the boot loader environment calls. Such files are built from kHeader plus devLine
 * rows in a temporary directory and passed by path. The real file and the loopback interface are
 * used where a live answer is needed. Logged errors are captured with LogCapture and matched in
 * order with logLinePattern.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qarn/STBUtils.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "fixtures/TestDir.h"

namespace {

// The two header lines that the parser has to skip before the interface rows.
const char kHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// One interface row: the name, a colon and 16 counters. Whitespace before the name lets callers
// test trimming.
std::string devLine(const std::string& name) {
    return name + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
}

// The inet_pton result is not checked, so only valid dotted text belongs here.
STBIpAddr ip(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return STBIpAddr(a);
}

TEST(STBUtilsTest, TextForms) {
    ether_addr e = {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}};
    STBMacAddr mac(e);
    // Upper-case hex pairs separated by colons.
    EXPECT_EQ("00:1A:2B:3C:4D:5E", mac.toString());
    EXPECT_FALSE(mac.empty());
    EXPECT_EQ(0, memcmp(mac.get(), e.ether_addr_octet, 6));
    EXPECT_EQ("00:00:00:00:00:00", STBMacAddr().toString());
    EXPECT_TRUE(STBMacAddr().empty());

    EXPECT_EQ("10.1.2.255", ip("10.1.2.255").toString());
    EXPECT_EQ("0.0.0.0", STBIpAddr().toString());
    EXPECT_EQ(0u, STBIpAddr().get().s_addr);
    // empty() of an IP address is true for a set address
    EXPECT_TRUE(ip("10.1.2.255").empty());
    EXPECT_FALSE(STBIpAddr().empty());

    STBInterfaceInfo info;
    info.name = "eth0";
    info.mac = mac;
    info.ip = ip("192.168.1.20");
    info.netmask = ip("255.255.255.0");
    EXPECT_EQ("Interface:eth0 Mac:00:1A:2B:3C:4D:5E Ip:192.168.1.20 Netmask:255.255.255.0", info.dump());
    EXPECT_EQ("Interface: Mac:00:00:00:00:00:00 Ip:0.0.0.0 Netmask:0.0.0.0", STBInterfaceInfo().dump());
}

TEST(STBUtilsTest, InterfaceNamesFromNetDev) {
    TestDir dir;
    std::string path =
        dir.write("net_dev", kHeader + devLine("    lo") + devLine("  eth0") + devLine("\tvlan.5"));
    // Spaces and tabs before a name are stripped, and a name may contain a dot.
    EXPECT_EQ((std::vector<std::string>{"lo", "eth0", "vlan.5"}), STBUtils::getInterfaces(path.c_str()));

    // an empty line ends the list silently
    path = dir.write("net_dev", kHeader + devLine("a0") + "\n" + devLine("b0"));
    EXPECT_EQ(std::vector<std::string>{"a0"}, STBUtils::getInterfaces(path.c_str()));

    // the real file lists the loopback interface
    std::vector<std::string> real = STBUtils::getInterfaces();
    EXPECT_NE(real.end(), std::find(real.begin(), real.end(), "lo"));
}

TEST(STBUtilsTest, NetDevErrorsAreLogged) {
    TestDir dir;
    LogCapture capture;
    // A whitespace-only line also ends the list, but unlike an empty line it logs an error.
    std::string blanks = dir.write("blanks", kHeader + devLine("a0") + "   \n" + devLine("b0"));
    EXPECT_EQ(std::vector<std::string>{"a0"}, STBUtils::getInterfaces(blanks.c_str()));
    std::string noColon = dir.write("nocolon", kHeader + std::string("  a0 1 2 3\n") + devLine("b0"));
    // A row with no colon yields no names at all, including those of the rows after it.
    EXPECT_TRUE(STBUtils::getInterfaces(noColon.c_str()).empty());
    EXPECT_TRUE(STBUtils::getInterfaces(dir.file("missing").c_str()).empty());

    // Exactly three error lines, in order: one for each malformed file, then the failed open.
    EXPECT_TRUE(std::regex_match(
        capture.text(),
        std::regex(logLinePattern("ERR", "STBUtils.cpp", "Error parsing /proc/net/dev") +
                   logLinePattern("ERR", "STBUtils.cpp", "Error parsing /proc/net/dev") +
                   logLinePattern("ERR", "STBUtils.cpp",
                                  regexEscape("Can not get interface list (/proc/net/dev opening error).")))))
        << capture.text();
}

TEST(STBUtilsTest, LoopbackInterfaceInfo) {
    STBInterfaceInfo info;
    EXPECT_EQ(0, STBUtils::getInterfaceInfo(info, "lo"));
    EXPECT_EQ("Interface:lo Mac:00:00:00:00:00:00 Ip:127.0.0.1 Netmask:255.0.0.0", info.dump());
}

TEST(STBUtilsTest, FailedQueriesKeepTheFields) {
    STBInterfaceInfo info;
    info.mac = STBMacAddr(ether_addr{{1, 2, 3, 4, 5, 6}});
    info.ip = ip("1.2.3.4");
    info.netmask = ip("255.255.0.0");
    // An unknown interface still returns 0. Only the name is set, and the other fields keep what
    // they held.
    EXPECT_EQ(0, STBUtils::getInterfaceInfo(info, "nosuchif0"));
    EXPECT_EQ("Interface:nosuchif0 Mac:01:02:03:04:05:06 Ip:1.2.3.4 Netmask:255.255.0.0", info.dump());
}

TEST(STBUtilsTest, SocketOnDescriptorZeroStillWorks) {
    // With standard input closed the query socket gets descriptor 0.
    int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    close(STDIN_FILENO);
    STBInterfaceInfo info;
    int res = STBUtils::getInterfaceInfo(info, "lo");
    // F_GETFD fails on a closed descriptor, so this is true only if the socket was released.
    bool zeroFreed = fcntl(STDIN_FILENO, F_GETFD) == -1;  // the socket was closed again
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(0, res);
    EXPECT_EQ("127.0.0.1", info.ip.toString());
    EXPECT_TRUE(zeroFreed);
}

// The host's first interface with a non-zero MAC, read from sysfs, or "" when none.
std::string hostInterfaceWithMac(std::string& macText) {
    std::vector<std::string> names;
    // The names are sorted so the choice is the same on every run. Names starting with "lo" are
    // passed over, and the address must be the 17-character text form and not all zeros; it is
    // upper-cased to match toString.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name.compare(0, 2, "lo") == 0) {
            continue;
        }
        std::string address;
        std::ifstream("/sys/class/net/" + name + "/address") >> address;
        if (address.size() == 17 && address != "00:00:00:00:00:00") {
            std::transform(address.begin(), address.end(), address.begin(), ::toupper);
            macText = address;
            return name;
        }
    }
    return "";
}

TEST(STBUtilsTest, MainMacSkipsLoopbackNames) {
    TestDir dir;
    LogCapture capture;
    std::string onlyLoopback = dir.write("lo_only", kHeader + devLine("lo") + devLine("local0"));
    // With only lo and local0 listed, no MAC is found, the result is all zeros and a warning is
    // logged.
    EXPECT_EQ("00:00:00:00:00:00", STBUtils::getMainMacAddress(onlyLoopback.c_str()).toString());
    std::string none = dir.write("none", kHeader);
    // A file with only the header lists no interfaces and logs the second warning.
    EXPECT_TRUE(STBUtils::getMainMacAddress(none.c_str()).empty());
    EXPECT_TRUE(std::regex_match(
        capture.text(),
        std::regex(logLinePattern("WRN", "STBUtils.cpp",
                                  regexEscape("STBUtils::getMainMacAddress - Can't find any valid MAC on the "
                                              "availale interfaces.")) +
                   logLinePattern(
                       "WRN", "STBUtils.cpp",
                       regexEscape("STBUtils::getMainMacAddress - No network interface are available.")))))
        << capture.text();

    std::string mac;
    std::string name = hostInterfaceWithMac(mac);
    if (name.empty()) {
        GTEST_SKIP() << "no interface with a MAC address on this host";
    }
    // interfaces without a MAC are passed over until one has it
    std::string list = dir.write("list", kHeader + devLine("lo") + devLine("nosuchif0") + devLine(name));
    EXPECT_EQ(mac, STBUtils::getMainMacAddress(list.c_str()).toString());
}

TEST(STBUtilsTest, BootLoaderEnvIsNotSupported) {
    std::string value = "unchanged";
    // Each call returns -3, and the get leaves its output argument unchanged.
    EXPECT_EQ(-3, STBUtils::getBootLoaderEnv("serial", value));
    EXPECT_EQ("unchanged", value);
    EXPECT_EQ(-3, STBUtils::setBootLoaderEnv("serial", "x"));
    EXPECT_EQ(-3, STBUtils::setBootLoaderEnv("", ""));
}

}  // namespace
