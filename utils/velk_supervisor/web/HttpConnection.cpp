#include "web/HttpConnection.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "web/HttpConnections.h"
#include "web/WebApi.h"

namespace {

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// The address as a log line shows it; IPv4 clients of a dual-stack listener as IPv4.
std::string peerOf(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    boost::asio::ip::address address = socket.remote_endpoint(ec).address();
    if (ec) {
        return std::string();
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

}  // namespace

HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket, WebApi& api, HttpConnections& connections)
    : _socket(std::move(socket)),
      _api(api),
      _connections(connections),
      _entry(connections.add(this)),
      _peer(peerOf(_socket)),
      _since(Clock::now()) {}

HttpConnection::~HttpConnection() {
    close();
}

void HttpConnection::start() {
    readNext();
}

void HttpConnection::setState(State state) {
    _state = state;
    _since = Clock::now();
    _requestSeen = Clock::time_point();
}

bool HttpConnection::idle() const {
    return _state == State::Waiting && _buffer.size() == 0 && !(_parser && _parser->got_some());
}

bool HttpConnection::overdue(Clock::time_point now, const HttpLimits& limits) {
    if (_state == State::Closed) {
        return false;
    }
    if (_state == State::Writing || idle()) {
        return now - _since >= limits.idleTimeout;
    }
    if (_requestSeen == Clock::time_point()) {
        _requestSeen = now;
    }
    return now - _requestSeen >= limits.requestTimeout;
}

void HttpConnection::readNext() {
    _parser.emplace();
    setState(State::Waiting);
    auto self = shared_from_this();
    boost::beast::http::async_read_header(
        _socket, _buffer, *_parser,
        [self](const boost::beast::error_code& ec, std::size_t) { self->onHeader(ec); });
}

void HttpConnection::onHeader(const boost::beast::error_code& ec) {
    if (ec || _parser->is_done()) {
        onRead(ec);
        return;
    }
    // A client that waits for leave to send its body gets it at once, unless the body is already coming.
    if (_parser->expectsContinue() && _buffer.size() == 0) {
        auto self = shared_from_this();
        boost::asio::async_write(_socket, boost::asio::buffer(kContinue, sizeof kContinue - 1),
                                 [self](const boost::beast::error_code& writeError, std::size_t) {
                                     if (writeError) {
                                         self->close();
                                     } else {
                                         self->readBody();
                                     }
                                 });
        return;
    }
    readBody();
}

void HttpConnection::readBody() {
    auto self = shared_from_this();
    boost::beast::http::async_read(
        _socket, _buffer, *_parser,
        [self](const boost::beast::error_code& ec, std::size_t) { self->onRead(ec); });
}

void HttpConnection::onRead(const boost::beast::error_code& ec) {
    if (ec) {
        // End of stream, a request over the limits or a malformed one: drop the connection.
        close();
        return;
    }
    HttpRequest request = _parser->release();
    request.peer = _peer;
    _answer = _api.handle(request);
    bool close = _answer.close || !request.keepAlive;
    setState(State::Writing);
    auto self = shared_from_this();
    boost::asio::async_write(_socket, boost::asio::buffer(_answer.bytes),
                             [self, close](const boost::beast::error_code& writeError, std::size_t) {
                                 self->onWrite(writeError, close);
                             });
}

void HttpConnection::onWrite(const boost::beast::error_code& ec, bool close) {
    if (_answer.afterWrite) {
        std::function<void()> action = std::move(_answer.afterWrite);
        _answer.afterWrite = nullptr;
        action();
    }
    if (ec || close) {
        this->close();
        return;
    }
    readNext();
}

void HttpConnection::close() {
    if (_state == State::Closed) {
        return;
    }
    _state = State::Closed;
    _connections.remove(_entry);
    boost::beast::error_code ignored;
    _socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    _socket.close(ignored);
}
