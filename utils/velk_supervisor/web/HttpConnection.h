// One client connection of a listener: reads requests one after the other,
// hands each to the API and writes its answer. Lives as long as an operation
// on it is pending. Its listener's HttpConnections closes it when it waits too
// long (see HttpLimits) or to make room for a new one; all on the listener's
// thread. The time-outs are checked by that sweep, not by a timer per request,
// so that a request costs no timer operations.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "web/HttpAnswer.h"
#include "web/HttpLimits.h"
#include "web/HttpRequestParser.h"

class HttpConnections;
class WebApi;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    using Clock = std::chrono::steady_clock;
    enum class State {
        Waiting,   // for the next request, or reading it
        Writing,   // an answer is being written
        Draining,  // refused: the answer is out, what the client still sends is read and dropped
        Closed,
    };

    // `peer` is the client's address as addressText() gives it.
    HttpConnection(boost::asio::ip::tcp::socket socket, std::string peer, WebApi& api,
                   HttpConnections& connections);
    ~HttpConnection();
    void start();
    // Closes the socket; pending operations end, and with them this object.
    void close();

    // Waiting, and not one byte of the next request has come.
    bool idle() const;
    // Waiting for (the rest of) its next request.
    bool waitingForRequest() const { return _state == State::Waiting || _state == State::Draining; }
    // A request on it carried a valid session: an operator's connection.
    bool operatorConnection() const { return _operator; }
    // Since when it is idle, or writing.
    Clock::time_point since() const { return _since; }
    // Whether it waited longer than `limits` allow, as seen at `now` by the
    // periodic sweep (a request counts from the first sweep that sees it begun).
    bool overdue(Clock::time_point now, const HttpLimits& limits);

    // An address as log lines show it; IPv4 clients of a dual-stack listener as IPv4.
    static std::string addressText(const boost::asio::ip::address& address);

private:
    void setState(State state);
    void readNext();
    void onHeader(const boost::beast::error_code& ec);
    void readBody();
    void onRead(const boost::beast::error_code& ec);
    void write(HttpAnswer answer, bool keepAlive);
    void onWrite(const boost::beast::error_code& ec, bool close);
    // Answers a request over the parser's limits, then drains and closes.
    void refuse(std::string bytes);
    void drain();

    boost::asio::ip::tcp::socket _socket;
    boost::beast::flat_buffer _buffer;
    std::optional<HttpRequestParser> _parser;
    HttpAnswer _answer;
    WebApi& _api;
    HttpConnections& _connections;
    std::list<HttpConnection*>::iterator _entry;  // in _connections while not closed
    std::string _peer;
    std::string _client;  // the address it counts under: the peer, or the client a trusted proxy names
    std::string _local;
    bool _operator = false;
    State _state = State::Waiting;
    Clock::time_point _since;
    Clock::time_point _requestSeen;  // by the sweep; epoch while not seen
    // Keeps this object while an answer is being made elsewhere; no operation
    // on the socket holds it then.
    std::shared_ptr<HttpConnection> _self;
};
