#include "web/HttpConnection.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "web/WebApi.h"

HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket, WebApi& api)
    : _socket(std::move(socket)), _api(api) {}

void HttpConnection::start() {
    readNext();
}

void HttpConnection::readNext() {
    _parser.emplace();
    auto self = shared_from_this();
    boost::beast::http::async_read(
        _socket, _buffer, *_parser,
        [self](const boost::beast::error_code& ec, std::size_t) { self->onRead(ec); });
}

void HttpConnection::onRead(const boost::beast::error_code& ec) {
    if (ec) {
        // End of stream, a request over the limits or a malformed one: drop the connection.
        closeSocket();
        return;
    }
    HttpRequest request = _parser->release();
    _answer = _api.handle(request);
    bool close = _answer.close || !request.keepAlive;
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
        closeSocket();
        return;
    }
    readNext();
}

void HttpConnection::closeSocket() {
    boost::beast::error_code ignored;
    _socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    _socket.close(ignored);
}
