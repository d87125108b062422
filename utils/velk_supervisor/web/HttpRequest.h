// One received HTTP request as the router sees it.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct HttpRequest {
    // At most this many header fields are kept; later ones are ignored.
    static constexpr size_t kMaxHeaders = 40;

    std::string method;  // as received, e.g. "GET"
    std::string uri;     // the target up to '?'
    std::string query;   // after the first '?', may be empty
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool keepAlive = true;  // the client keeps the connection after the answer
    std::string peer;       // the client's address, e.g. "127.0.0.1"; may be empty
    std::string local;      // the address the client connected to; may be empty

    // Value of the first field with this name (case-insensitive), or null.
    const std::string* header(const char* name) const;
};
