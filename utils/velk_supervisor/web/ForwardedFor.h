// Behind a reverse proxy every request comes from the proxy's address. From a
// proxy the operator trusts (the setting VELK_SV_TRUSTED_PROXIES), the client's
// address is the one the proxy names in X-Forwarded-For; from anyone else that
// header is ignored, so a client cannot choose the address it is counted under.
#pragma once

#include <string>
#include <vector>

#include "web/HttpRequest.h"

namespace ForwardedFor {

// Addresses (blank- or comma-separated) of the reverse proxies in front of the API.
constexpr const char* kTrustedProxiesVariable = "VELK_SV_TRUSTED_PROXIES";

// The addresses of kTrustedProxiesVariable, as HttpConnection::addressText
// writes them; a word that is no address is logged and left out.
std::vector<std::string> proxiesFromEnvironment();

// The client of `request`, which came from `peer`: `peer` itself unless it is
// one of `proxies`. From a proxy, the X-Forwarded-For fields are read from the
// right (each proxy appends the address it got the request from), passing over
// the trusted proxies; the first other entry is the client. When that entry is
// not an address, or there is none, the request is the proxy's own.
std::string clientAddress(const HttpRequest& request, const std::string& peer,
                          const std::vector<std::string>& proxies);

}  // namespace ForwardedFor
