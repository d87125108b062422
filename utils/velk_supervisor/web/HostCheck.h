// Which names a request may reach the API under. A page of another site can
// point its own DNS name at this host (DNS rebinding) and then talk to the API
// as if it were that site, cookies and Origin checks included; its requests
// still carry that name in Host. So Host must name this host: "localhost", an
// address of this machine, or a name the operator allows.
#pragma once

#include <string>
#include <vector>

class HostCheck {
public:
    // Names (blank- or comma-separated) under which operators reach the API.
    static constexpr const char* kAllowedHostsVariable = "VELK_SV_ALLOWED_HOSTS";

    explicit HostCheck(const std::vector<std::string>& allowedNames = std::vector<std::string>());

    // The names of kAllowedHostsVariable; none when it is not set.
    static std::vector<std::string> namesFromEnvironment();

    // Whether a request whose Host header is `host` (null: none, as an old
    // client sends) may be served; `localAddress` is the address the request
    // came in on (it is one of this machine's). The port is not looked at.
    bool allows(const std::string* host, const std::string& localAddress) const;

private:
    std::vector<std::string> _names;  // lower case, no trailing dot; constant after construction
};
