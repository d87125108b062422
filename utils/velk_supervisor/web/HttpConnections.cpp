#include "web/HttpConnections.h"

#include <algorithm>

#include "web/HttpConnection.h"

namespace {

// Coarse on purpose: a deadline is met within an eighth of the shorter limit.
std::chrono::steady_clock::duration sweepPeriod(const HttpLimits& limits) {
    auto period = std::min(limits.idleTimeout, limits.requestTimeout) / 8;
    return std::max<std::chrono::steady_clock::duration>(period, std::chrono::milliseconds(1));
}

}  // namespace

HttpConnections::HttpConnections(boost::asio::io_context& io, const HttpLimits& limits)
    : _limits(limits), _timer(io) {}

HttpConnections::~HttpConnections() {
    while (!_open.empty()) {
        _open.front()->close();
    }
}

void HttpConnections::start() {
    scheduleSweep();
}

void HttpConnections::scheduleSweep() {
    _timer.expires_after(sweepPeriod(_limits));
    _timer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) {
            sweep();
            scheduleSweep();
        }
    });
}

void HttpConnections::sweep() {
    auto now = HttpConnection::Clock::now();
    for (auto it = _open.begin(); it != _open.end();) {
        HttpConnection* connection = *it++;  // closing removes the entry
        if (connection->overdue(now, _limits)) {
            connection->close();
        }
    }
}

bool HttpConnections::makeRoom() {
    return _open.size() < _limits.maxConnections || closeLongestIdle();
}

bool HttpConnections::closeLongestIdle() {
    HttpConnection* longest = nullptr;
    for (HttpConnection* connection : _open) {
        if (connection->idle() && (longest == nullptr || connection->since() < longest->since())) {
            longest = connection;
        }
    }
    if (longest == nullptr) {
        return false;
    }
    longest->close();
    return true;
}

std::list<HttpConnection*>::iterator HttpConnections::add(HttpConnection* connection) {
    return _open.insert(_open.end(), connection);
}

void HttpConnections::remove(std::list<HttpConnection*>::iterator entry) {
    _open.erase(entry);
}
