// The open connections of one listener. A sweep every few seconds closes those
// that waited longer than the limits allow; at the cap, a new connection closes
// the one idle the longest, or is itself refused when none is idle. Listener
// thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>

#include "web/HttpLimits.h"

class HttpConnection;

class HttpConnections {
public:
    HttpConnections(boost::asio::io_context& io, const HttpLimits& limits);
    // Closes every connection still open.
    ~HttpConnections();
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;

    // Starts the periodic sweep.
    void start();
    // Room for one more connection: true when below the cap, or once the
    // longest idle connection was closed for it.
    bool makeRoom();
    // Closes the connection idle the longest; false when none is idle.
    bool closeLongestIdle();

    std::list<HttpConnection*>::iterator add(HttpConnection* connection);
    void remove(std::list<HttpConnection*>::iterator entry);
    size_t size() const { return _open.size(); }

private:
    void sweep();
    void scheduleSweep();

    HttpLimits _limits;
    boost::asio::steady_timer _timer;
    std::list<HttpConnection*> _open;
};
