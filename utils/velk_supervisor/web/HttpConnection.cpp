/*
 * Serves one client connection as a loop: read a header, send 100 Continue when asked, read the
 * body, hand the request to WebApi, write the answer, and read again unless either side asked to
 * close. Each pending async operation holds a shared_ptr to the object, and _self holds one while
 * an answer is made on another thread. The state and _since let overdue judge the current phase
 * against its timeout. Requests over the parser limits get a refusal, then a half-close and a
 * short drain.
 */
#include "web/HttpConnection.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "web/ForwardedFor.h"
#include "web/HttpAnswers.h"
#include "web/HttpConnections.h"
#include "web/WebApi.h"

namespace {

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// What a refused client may still send is dropped in pieces of this size.
constexpr size_t kDrainChunk = 16384;
// How long it may go on sending before the connection is closed all the same.
constexpr std::chrono::seconds kDrainTime(2);

}  // namespace

std::string HttpConnection::addressText(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// peer is read for _entry and _peer before _client moves from it. That holds only while those
// members are declared in that order.
HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket, std::string peer, WebApi& api,
                               HttpConnections& connections)
    : _socket(std::move(socket)),
      _api(api),
      _connections(connections),
      _entry(connections.add(this, peer)),
      _peer(peer),
      _client(std::move(peer)),
      _since(Clock::now()) {
    boost::system::error_code ec;
    // If the local endpoint cannot be read, _local stays empty and requests carry an empty local
    // address.
    boost::asio::ip::address local = _socket.local_endpoint(ec).address();
    if (!ec) {
        _local = addressText(local);
    }
}

HttpConnection::~HttpConnection() {
    close();
}

void HttpConnection::start() {
    readNext();
}

void HttpConnection::setState(State state) {
    _state = state;
    _since = Clock::now();
    // Clearing _requestSeen restarts the request timer for the new phase.
    _requestSeen = Clock::time_point();
}

bool HttpConnection::idle() const {
    // The connection is idle only when waiting with nothing buffered and no partial header parsed.
    // A single byte of a new request moves it under the request timeout.
    return _state == State::Waiting && _buffer.size() == 0 && !(_parser && _parser->got_some());
}

// The request timer starts at the first call that finds the connection busy, not at the first
// byte. With a 10 s requestTimeout, a request begun just after a check at t=0 is overdue at the
// first check at or after t=10 s. Draining uses the smaller of requestTimeout and 2 s.
bool HttpConnection::overdue(Clock::time_point now, const HttpLimits& limits) {
    if (_state == State::Closed) {
        return false;
    }
    if (_state == State::Writing || idle()) {
        return now - _since >= limits.idleTimeout;
    }
    if (_state == State::Draining) {
        return now - _since >= std::min<Clock::duration>(limits.requestTimeout, kDrainTime);
    }
    if (_requestSeen == Clock::time_point()) {
        _requestSeen = now;
    }
    return now - _requestSeen >= limits.requestTimeout;
}

void HttpConnection::readNext() {
    // Each request gets a fresh parser, since onRead released the previous one's message.
    _parser.emplace();
    setState(State::Waiting);
    auto self = shared_from_this();
    boost::beast::http::async_read_header(
        _socket, _buffer, *_parser,
        [self](const boost::beast::error_code& ec, std::size_t) { self->onHeader(ec); });
}

void HttpConnection::onHeader(const boost::beast::error_code& ec) {
    // A request without a body is already done after its header and goes straight to onRead.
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
    // Limit errors get an answer before the connection ends; any other error closes silently.
    if (ec == boost::beast::http::error::header_limit) {
        refuse(HttpAnswers::printHeaderFieldsTooLarge().bytes);
        return;
    }
    if (ec == boost::beast::http::error::body_limit) {
        refuse(HttpAnswers::printContentTooLarge().bytes);
        return;
    }
    if (ec) {
        // End of stream or a malformed request: drop the connection.
        close();
        return;
    }
    HttpRequest request = _parser->release();
    const std::string client =
        ForwardedFor::clientAddress(request, _peer, _connections.limits().trustedProxies);
    // When recount refuses, meaning the new client is at its cap, the per-address 503 is sent and
    // the connection is drained.
    if (client != _client) {
        // Behind a proxy: the connection now counts for the client it serves.
        if (!_connections.recount(_client, client)) {
            refuse(HttpAnswers::printTooManyConnections(HttpAnswers::kTooManyFromAddress).bytes);
            return;
        }
        _client = client;
    }
    request.peer = client;
    request.local = _local;
    HttpAnswer answer = _api.handle(request);
    // Once any request carried a valid session, the connection stays marked as an operator's.
    _operator = _operator || answer.authenticated;
    // Copied now, because the deferred callback outlives request.
    const bool keepAlive = request.keepAlive;
    if (answer.later) {
        // Made on another thread; the answer comes back through the listener's queue.
        setState(State::Writing);
        // _self keeps the object alive while no async operation is pending on it. The callback
        // holds only a weak pointer, so an answer for a connection closed meanwhile (close drops
        // _self) is discarded.
        _self = shared_from_this();
        std::weak_ptr<HttpConnection> weak = _self;
        std::shared_ptr<ListenerQueue> queue = _connections.queue();
        // Deliver may run on any thread. It only posts to the listener queue, so write always runs
        // on the listener thread.
        answer.later([weak, queue, keepAlive](HttpAnswer finished) {
            auto shared = std::make_shared<HttpAnswer>(std::move(finished));
            queue->post([weak, shared, keepAlive] {
                if (auto self = weak.lock()) {
                    self->write(std::move(*shared), keepAlive);
                }
            });
        });
        return;
    }
    write(std::move(answer), keepAlive);
}

void HttpConnection::write(HttpAnswer answer, bool keepAlive) {
    // The caller already holds a shared_ptr to this object, so _self is no longer needed to keep
    // it alive.
    _self.reset();  // the caller holds this object
    if (_state == State::Closed) {
        return;
    }
    _answer = std::move(answer);
    // The connection closes after the write when the answer asks for it or the request lacked
    // keep-alive.
    bool close = _answer.close || !keepAlive;
    setState(State::Writing);
    auto self = shared_from_this();
    boost::asio::async_write(_socket, boost::asio::buffer(_answer.bytes),
                             [self, close](const boost::beast::error_code& writeError, std::size_t) {
                                 self->onWrite(writeError, close);
                             });
}

void HttpConnection::onWrite(const boost::beast::error_code& ec, bool close) {
    // afterWrite runs once, even when the write failed, and before any close. It is moved out and
    // cleared first.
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

void HttpConnection::refuse(std::string bytes) {
    // This replaces any pending answer, whose afterWrite then never runs.
    _answer = HttpAnswer();
    _answer.bytes = std::move(bytes);
    setState(State::Writing);
    auto self = shared_from_this();
    boost::asio::async_write(_socket, boost::asio::buffer(_answer.bytes),
                             [self](const boost::beast::error_code& ec, std::size_t) {
                                 if (ec) {
                                     self->close();
                                     return;
                                 }
                                 // Closing with unread bytes would reset the connection and
                                 // could destroy the answer before the client read it.
                                 boost::beast::error_code ignored;
                                 // The half-close ends the answer for the client while reads go on
                                 // draining.
                                 self->_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
                                 self->setState(State::Draining);
                                 // Drained bytes are never committed, so _buffer holds at most one
                                 // 16384-byte chunk.
                                 self->_buffer.clear();
                                 self->drain();
                             });
}

void HttpConnection::drain() {
    auto self = shared_from_this();
    _socket.async_read_some(_buffer.prepare(kDrainChunk),
                            [self](const boost::beast::error_code& ec, std::size_t) {
                                // Draining stops on end of stream or error, or once close has
                                // changed the state.
                                if (ec || self->_state != State::Draining) {
                                    self->close();
                                    return;
                                }
                                self->drain();
                            });
}

void HttpConnection::close() {
    // Repeated calls do nothing, so the destructor, timeouts and read errors may all call it, and
    // remove runs once.
    if (_state == State::Closed) {
        return;
    }
    _state = State::Closed;
    // The connection is removed under _client, the address it is counted for now, which may differ
    // from _peer.
    _connections.remove(_entry, _client);
    boost::beast::error_code ignored;
    _socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    _socket.close(ignored);
    // An answer still being made finds the connection gone; this may be the last reference.
    std::shared_ptr<HttpConnection> last = std::move(_self);
}
