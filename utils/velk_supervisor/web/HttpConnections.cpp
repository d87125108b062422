/*
 * Keeps the listener's open connections in a list, with a count of open connections per client
 * address. It admits or refuses new ones against the caps and closes overdue ones from a periodic
 * timer sweep. Each connection is entered with add() and leaves with remove(), handing back the
 * iterator add() returned. That is why close() shrinks the list while the sweep and the destructor
 * walk it.
 */
#include "web/HttpConnections.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "web/HttpConnection.h"

namespace {

// Coarse on purpose: a deadline is met within an eighth of the shorter limit.
std::chrono::steady_clock::duration sweepPeriod(const HttpLimits& limits) {
    // With the default limits of 60 s and 15 s this is 15 s / 8 = 1.875 s. The 1 ms floor keeps a
    // very small limit from arming a zero-length timer that would spin.
    auto period = std::min(limits.idleTimeout, limits.requestTimeout) / 8;
    return std::max<std::chrono::steady_clock::duration>(period, std::chrono::milliseconds(1));
}

}  // namespace

void ListenerQueue::post(std::function<void()> work) {
    // The lock makes post() and close() exclusive, so work posted after close() is dropped rather
    // than handed to an io_context that may be gone.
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
    // The queue closes first, so work from other threads no longer arrives. Each close() removes
    // its entry from _open, which is what ends the loop.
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
    // Destroying or cancelling the timer delivers an error code, so the chain of sweeps stops
    // without touching this object.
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

bool HttpConnections::trustedProxy(const std::string& peer) const {
    return std::find(_limits.trustedProxies.begin(), _limits.trustedProxies.end(), peer) !=
           _limits.trustedProxies.end();
}

HttpConnections::Admission HttpConnections::admit(const std::string& peer) {
    auto it = _perAddress.find(peer);
    // This is checked before the total cap. The new connection is not counted yet, so it gets in
    // only while its address is below the cap.
    if (it != _perAddress.end() && it->second >= _limits.maxConnectionsPerAddress && !trustedProxy(peer)) {
        return Admission::AddressFull;
    }
    if (_open.size() < _limits.maxConnections) {
        return Admission::Admitted;
    }
    HttpConnection* closing = givingWay();
    if (closing == nullptr) {
        return Admission::Full;
    }
    closing->close();
    return Admission::Admitted;
}

HttpConnection* HttpConnections::givingWay() const {
    // Lower ranks give way first; within a rank, the one waiting longest.
    auto rank = [](const HttpConnection& connection) {
        if (connection.idle()) {
            return connection.operatorConnection() ? 2 : 0;
        }
        if (connection.waitingForRequest() && !connection.operatorConnection()) {
            return 1;
        }
        return 3;  // busy with an answer, or an operator's request
    };
    HttpConnection* chosen = nullptr;
    int chosenRank = 3;
    for (HttpConnection* connection : _open) {
        const int r = rank(*connection);
        // chosenRank starts at 3, so rank 3 is never taken and chosen is set before any equal-rank
        // comparison. Example: an idle operator (rank 2) and a slow non-operator request (rank 1)
        // give way in that order reversed, so the slow request closes. Between two idle
        // non-operators, the one with the earlier since() closes.
        if (r < chosenRank || (r == chosenRank && r < 3 && connection->since() < chosen->since())) {
            chosen = connection;
            chosenRank = r;
        }
    }
    return chosen;
}

bool HttpConnections::recount(const std::string& from, const std::string& to) {
    auto it = _perAddress.find(to);
    if (it != _perAddress.end() && it->second >= _limits.maxConnectionsPerAddress && !trustedProxy(to)) {
        return false;
    }
    // Incrementing `to` before decrementing `from` leaves the count unchanged when both are the
    // same address.
    ++_perAddress[to];
    auto old = _perAddress.find(from);
    if (old != _perAddress.end() && --old->second == 0) {
        _perAddress.erase(old);
    }
    return true;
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
