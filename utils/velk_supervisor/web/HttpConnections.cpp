#include "web/HttpConnections.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "web/HttpConnection.h"

namespace {

// Coarse on purpose: a deadline is met within an eighth of the shorter limit.
std::chrono::steady_clock::duration sweepPeriod(const HttpLimits& limits) {
    auto period = std::min(limits.idleTimeout, limits.requestTimeout) / 8;
    return std::max<std::chrono::steady_clock::duration>(period, std::chrono::milliseconds(1));
}

}  // namespace

void ListenerQueue::post(std::function<void()> work) {
    QarnLock lock(_mutex);
    if (_io != nullptr) {
        boost::asio::post(*_io, std::move(work));
    }
}

void ListenerQueue::close() {
    QarnLock lock(_mutex);
    _io = nullptr;
}

HttpConnections::HttpConnections(boost::asio::io_context& io, const HttpLimits& limits)
    : _limits(limits), _queue(std::make_shared<ListenerQueue>(io)), _timer(io) {}

HttpConnections::~HttpConnections() {
    _queue->close();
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

bool HttpConnections::admits(const std::string& peer) const {
    auto it = _perAddress.find(peer);
    return it == _perAddress.end() || it->second < _limits.maxConnectionsPerAddress;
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

std::list<HttpConnection*>::iterator HttpConnections::add(HttpConnection* connection,
                                                          const std::string& peer) {
    ++_perAddress[peer];
    return _open.insert(_open.end(), connection);
}

void HttpConnections::remove(std::list<HttpConnection*>::iterator entry, const std::string& peer) {
    auto it = _perAddress.find(peer);
    if (it != _perAddress.end() && --it->second == 0) {
        _perAddress.erase(it);
    }
    _open.erase(entry);
}
