/*
 * Decides whether a Host header names this machine. The operator's names and the request's Host
 * both go through hostPart, so the port, case and one trailing dot are dropped on both sides
 * before comparing. Any other name must parse as an address. It is accepted when it is loopback,
 * equals the address the request came in on, or belongs to a local interface, with IPv4-mapped
 * IPv6 forms reduced to IPv4 first. Only that last case queries the interface list, and it does so
 * on each such request.
 */
#include "web/HostCheck.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdlib>

namespace {

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return text;
}

// The host part of a Host value: "name", "name:port", "1.2.3.4:port", "[v6]:port".
// Empty when the value is not of that form.
std::string hostPart(const std::string& value) {
    std::string host;
    std::string port;
    // Bracketed form: the host lies between the brackets and only ":port" or nothing may follow.
    // So "[::1]:8080" gives "::1", and "[::1]x" gives "".
    if (!value.empty() && value[0] == '[') {
        size_t close = value.find(']');
        if (close == std::string::npos) {
            return std::string();
        }
        host = value.substr(1, close - 1);
        std::string rest = value.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            return std::string();
        }
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        size_t colon = value.find(':');
        // Two colons without brackets are refused, while one colon splits host from port, so
        // "Example.com:80" gives "example.com".
        if (colon != std::string::npos && value.find(':', colon + 1) != std::string::npos) {
            return std::string();  // a bare IPv6 address is not a Host value
        }
        host = value.substr(0, colon);
        port = colon == std::string::npos ? std::string() : value.substr(colon + 1);
    }
    // The port is only checked to be digits, possibly none, so "host:" passes; its value is never
    // compared.
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return isdigit(c); })) {
        return std::string();
    }
    if (!host.empty() && host.back() == '.') {
        host.pop_back();  // "localhost." is "localhost"
    }
    return lowerCase(host);
}

// Plain IPv4 for an IPv4-mapped IPv6 address.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// Compares only the interface entries of the same family and skips those without an address. A
// failing getifaddrs counts as not found. The list is freed once the walk stops, which is at the
// first match.
bool isInterfaceAddress(const boost::asio::ip::address& address) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (struct ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET && address.is_v4()) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            // s_addr is in network byte order and to_uint in host order, hence ntohl.
            found = ntohl(in->sin_addr.s_addr) == address.to_v4().to_uint();
        } else if (entry->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
            found = bytes == address.to_v6().to_bytes();
        }
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

// Allowed names are reduced the way Host values are, so "Box.Example.:8443" is stored as
// "box.example". Entries that hostPart rejects are dropped without a message.
HostCheck::HostCheck(const std::vector<std::string>& allowedNames) {
    for (const std::string& name : allowedNames) {
        std::string host = hostPart(name);
        if (!host.empty()) {
            _names.push_back(host);
        }
    }
}

// Blanks, tabs and commas separate names, and empty pieces vanish, so "a,,b" gives two names.
std::vector<std::string> HostCheck::namesFromEnvironment() {
    std::vector<std::string> names;
    const char* value = getenv(kAllowedHostsVariable);
    std::string text = value ? value : "";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(", \t", pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > pos) {
            names.push_back(text.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return names;
}

bool HostCheck::allows(const std::string* host, const std::string& localAddress) const {
    if (host == nullptr) {
        return true;  // browsers always send one; a client without it is no page
    }
    const std::string name = hostPart(*host);
    if (name.empty()) {
        return false;
    }
    // "localhost" is accepted with no configuration, and allowed names must match exactly after
    // normalisation.
    if (name == "localhost" || std::find(_names.begin(), _names.end(), name) != _names.end()) {
        return true;
    }
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(name, ec);
    if (ec) {
        return false;  // a name nobody allowed
    }
    address = unmapped(address);
    if (address.is_loopback()) {
        return true;
    }
    // The address the request came in on is the usual case; any other of this
    // machine's addresses is looked up.
    boost::asio::ip::address local = boost::asio::ip::make_address(localAddress, ec);
    // If localAddress does not parse, this comparison is skipped and the interface list decides.
    if (!ec && unmapped(local) == address) {
        return true;
    }
    return isInterfaceAddress(address);
}
