// One HTTP listener: its own io_context on the calling thread, polled in
// 500 ms steps until the stop flag is set; then every connection is closed.
// Requests of all its connections are handled on that thread, one at a time.
// Connections are held within `limits` (time-outs, a cap on their number).
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "web/HttpLimits.h"

class WebApi;

class HttpListener {
public:
    // `address` is "host:port" (host may be a name or "[v6]"; port 0 picks a free one).
    // `onListening`, when given, runs on the listener's thread once the socket
    // accepts connections.
    HttpListener(std::string address, WebApi& api, const std::atomic<bool>& stop,
                 std::function<void()> onListening = nullptr, const HttpLimits& limits = HttpLimits());

    // Binds and serves until the stop flag is set. A bind failure is logged
    // and ends the call at once.
    void run();

    // The bound port once listening, else 0.
    unsigned short port() const { return _port; }

private:
    std::string _address;
    WebApi& _api;
    const std::atomic<bool>& _stop;
    std::function<void()> _onListening;
    HttpLimits _limits;
    std::atomic<unsigned short> _port{0};
};
