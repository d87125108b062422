// The open connections of one listener. A sweep every few seconds closes those
// that waited longer than the limits allow; at the cap, a new connection closes
// the one idle the longest, or is itself refused when none is idle. A client
// address at its own cap is refused at once, whatever the others do. Listener
// thread only.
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
    // Whether `peer` (a client address) may open one more connection.
    bool admits(const std::string& peer) const;
    // Room for one more connection: true when below the cap, or once the
    // longest idle connection was closed for it.
    bool makeRoom();
    // Closes the connection idle the longest; false when none is idle.
    bool closeLongestIdle();

    std::list<HttpConnection*>::iterator add(HttpConnection* connection, const std::string& peer);
    void remove(std::list<HttpConnection*>::iterator entry, const std::string& peer);
    size_t size() const { return _open.size(); }
    const std::shared_ptr<ListenerQueue>& queue() const { return _queue; }

private:
    void sweep();
    void scheduleSweep();

    HttpLimits _limits;
    std::shared_ptr<ListenerQueue> _queue;
    boost::asio::steady_timer _timer;
    std::list<HttpConnection*> _open;
    std::unordered_map<std::string, size_t> _perAddress;  // open connections by client address
};
