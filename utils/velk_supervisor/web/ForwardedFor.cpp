/*
 * Works out which address a request is counted under. The trusted proxy list comes from the
 * environment and is normalised to the listener's text form. clientAddress then compares the TCP
 * peer and each X-Forwarded-For entry against that list in the same form. Both paths share the
 * splitting and normalising, so an entry written as an IPv4-mapped IPv6 address matches its plain
 * IPv4 proxy entry.
 */
#include "web/ForwardedFor.h"

#include <qarn/QarnLogger.h>
#include <strings.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>

#include "web/HttpConnection.h"

namespace {

// Splits on any of the separator characters and drops empty pieces, so runs of separators, or
// leading and trailing ones, yield nothing: "a, b" with ", \t" gives "a" and "b".
std::vector<std::string> words(const std::string& text, const char* separators) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(separators, pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > pos) {
            out.push_back(text.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return out;
}

// The address as the listener writes a peer's, or "" when `text` is none.
std::string normalised(const std::string& text) {
    boost::system::error_code ec;
    // make_address parses literals only and does not resolve names, so a host name fails here and
    // yields "".
    boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
    return ec ? std::string() : HttpConnection::addressText(address);
}

}  // namespace

namespace ForwardedFor {

std::vector<std::string> proxiesFromEnvironment() {
    const char* value = getenv(kTrustedProxiesVariable);
    std::vector<std::string> proxies;
    for (const std::string& word : words(value ? value : "", ", \t")) {
        const std::string address = normalised(word);
        if (address.empty()) {
            QARN_ERR("%s: \"%s\" is not an address, left out", kTrustedProxiesVariable, word.c_str());
        } else {
            proxies.push_back(address);
        }
    }
    return proxies;
}

std::string clientAddress(const HttpRequest& request, const std::string& peer,
                          const std::vector<std::string>& proxies) {
    auto trusted = [&](const std::string& address) {
        return std::find(proxies.begin(), proxies.end(), address) != proxies.end();
    };
    // The header of an untrusted peer is never read, so such a peer cannot choose its own address.
    if (!trusted(peer)) {
        return peer;
    }
    // Several fields are one list, in their order.
    std::vector<std::string> entries;
    for (const auto& field : request.headers) {
        if (strcasecmp(field.first.c_str(), "x-forwarded-for") == 0) {
            for (const std::string& entry : words(field.second, ", \t")) {
                entries.push_back(entry);
            }
        }
    }
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const std::string address = normalised(*it);
        if (address.empty()) {
            // A malformed entry ends the walk, and the request counts under the proxy rather than
            // under any entry left of it.
            return peer;
        }
        if (!trusted(address)) {
            return address;
        }
    }
    return peer;
}

}  // namespace ForwardedFor
