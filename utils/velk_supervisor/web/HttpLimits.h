// What one listener grants its clients: how long a keep-alive connection may
// wait for its next request, how long a request (header and body) and the
// writing of its answer may take, and how many connections may be open, in
// all and from one client address (so that one client cannot shut out others).
// Connections from a trusted reverse proxy count under the client address the
// proxy names (ForwardedFor).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "web/ForwardedFor.h"

struct HttpLimits {
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
    std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(15);
    size_t maxConnections = 256;
    size_t maxConnectionsPerAddress = 32;
    std::vector<std::string> trustedProxies = ForwardedFor::proxiesFromEnvironment();
};
