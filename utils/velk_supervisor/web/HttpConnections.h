// The open connections of one listener. A sweep every few seconds closes those
// that waited longer than the limits allow. A client address at its own cap is
// refused at once, whatever the others do; at the total cap a waiting
// connection gives way to the new one (see admit()), so that slow clients from
// many addresses cannot fill it alone. Listener thread only.
#pragma once

#include <qarn/QarnThreadSafety.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "web/HttpLimits.h"

class HttpConnection;

// Runs work on the listener's thread from any other thread, for as long as the
// listener is there; afterwards it is dropped.
class ListenerQueue {
public:
    explicit ListenerQueue(boost::asio::io_context& io) : _io(&io) {}
    void post(std::function<void()> work) EXCLUDES(_mutex);
    void close() EXCLUDES(_mutex);

private:
    QarnMutex _mutex;
    boost::asio::io_context* _io GUARDED_BY(_mutex);  // null once closed
};

class HttpConnections {
public:
    HttpConnections(boost::asio::io_context& io, const HttpLimits& limits);
    // Closes every connection still open.
    ~HttpConnections();
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;

    // Starts the periodic sweep.
    void start();
    enum class Admission { Admitted, AddressFull, Full };
    // Whether a new connection from `peer` (a client address) may open. An
    // address at its own cap is refused; a trusted proxy has no cap of its own,
    // its clients count once their requests name them (recount). At the total
    // cap one waiting connection is closed for it: the one idle the longest,
    // else the one waiting longest for the rest of its request (a slow client),
    // else the idle one of a logged-in operator; the request of an operator is
    // never cut. Full when every connection is busy with an answer or an
    // operator's request.
    Admission admit(const std::string& peer);
    // Counts one connection under `to` instead of `from`; false, changing
    // nothing, when `to` is at its cap.
    bool recount(const std::string& from, const std::string& to);
    // Closes the connection idle the longest; false when none is idle.
    bool closeLongestIdle();
    const HttpLimits& limits() const { return _limits; }

    std::list<HttpConnection*>::iterator add(HttpConnection* connection, const std::string& peer);
    void remove(std::list<HttpConnection*>::iterator entry, const std::string& peer);
    size_t size() const { return _open.size(); }
    const std::shared_ptr<ListenerQueue>& queue() const { return _queue; }

private:
    void sweep();
    void scheduleSweep();
    bool trustedProxy(const std::string& peer) const;
    // The connection that gives way to a new one at the cap, or null.
    HttpConnection* givingWay() const;

    HttpLimits _limits;
    std::shared_ptr<ListenerQueue> _queue;
    boost::asio::steady_timer _timer;
    std::list<HttpConnection*> _open;
    std::unordered_map<std::string, size_t> _perAddress;  // open connections by client address
};
