// One client connection of a listener: reads requests one after the other,
// hands each to the API and writes its answer. Lives as long as an operation
// on it is pending.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>

#include "web/HttpAnswer.h"
#include "web/HttpRequestParser.h"

class WebApi;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(boost::asio::ip::tcp::socket socket, WebApi& api);
    void start();

private:
    void readNext();
    void onRead(const boost::beast::error_code& ec);
    void onWrite(const boost::beast::error_code& ec, bool close);
    void closeSocket();

    boost::asio::ip::tcp::socket _socket;
    boost::beast::flat_buffer _buffer;
    std::optional<HttpRequestParser> _parser;
    HttpAnswer _answer;
    WebApi& _api;
};
