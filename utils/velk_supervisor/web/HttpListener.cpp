/*
 * Runs one HTTP listener on the calling thread. It resolves the address, opens a non-blocking,
 * close-on-exec listening socket and polls a private io_context until the stop flag is set. An
 * Acceptor waits for readiness and takes each client with accept4. It then asks HttpConnections
 * for admission and either starts an HttpConnection or sends a refusal and closes the socket. The
 * Acceptor stays alive only through the handler it has pending.
 */
#include "web/HttpListener.h"

#include <qarn/QarnLogger.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "web/HttpAnswers.h"
#include "web/HttpConnection.h"
#include "web/HttpConnections.h"

using boost::asio::ip::tcp;

namespace {

bool resolveAddress(boost::asio::io_context& io, const std::string& address, tcp::endpoint& endpoint,
                    boost::system::error_code& ec) {
    std::string host = "0.0.0.0";
    std::string port = address;
    size_t colon = address.rfind(':');
    if (colon != std::string::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        host = "0.0.0.0";
    }
    tcp::resolver resolver(io);
    // numeric_service requires the port to be digits. An empty result with no error becomes
    // host_not_found, so the caller always has a reason to log.
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        if (!ec) {
            ec = boost::asio::error::host_not_found;
        }
        return false;
    }
    endpoint = *results.begin();
    return true;
}

// Accepts with close-on-exec set atomically: the process manager forks
// transcoders from other threads, which must not inherit client sockets.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
public:
    Acceptor(boost::asio::io_context& io, tcp::acceptor& acceptor, WebApi& api, HttpConnections& connections)
        : _io(io), _acceptor(acceptor), _api(api), _connections(connections), _retry(io) {}

    void wait() {
        auto self = shared_from_this();
        _acceptor.async_wait(tcp::acceptor::wait_read, [self](const boost::system::error_code& ec) {
            // Returning without a new wait releases this Acceptor's last reference.
            if (ec == boost::asio::error::operation_aborted || !self->_acceptor.is_open()) {
                return;
            }
            self->acceptOne();
        });
    }

private:
    void acceptOne() {
        int fd = ::accept4(_acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // These errors are transient; the next readiness wait takes the following client.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
                wait();
                return;
            }
            // Out of descriptors: an idle client gives way to the waiting one.
            if ((errno == EMFILE || errno == ENFILE) && _connections.closeLongestIdle()) {
                wait();
                return;
            }
            // Out of descriptors or memory: try again a little later rather than spin.
            auto self = shared_from_this();
            _retry.expires_after(std::chrono::milliseconds(100));
            _retry.async_wait([self](const boost::system::error_code& ec) {
                if (!ec) {
                    self->wait();
                }
            });
            return;
        }
        boost::system::error_code ec;
        tcp::socket socket(_io);
        // The protocol comes from the listening socket. If assign fails, the raw descriptor is
        // still owned here and must be closed by hand.
        socket.assign(_acceptor.local_endpoint(ec).protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            wait();
            return;
        }
        tcp::endpoint remote = socket.remote_endpoint(ec);
        // The socket already owns fd here, so its destructor closes it.
        if (ec) {
            wait();
            return;
        }
        std::string peer = HttpConnection::addressText(remote.address());
        // A client at its own cap, or every connection busy: refused, saying why.
        const HttpConnections::Admission admission = _connections.admit(peer);
        if (admission == HttpConnections::Admission::Admitted) {
            socket.set_option(tcp::no_delay(true), ec);
            std::make_shared<HttpConnection>(std::move(socket), std::move(peer), _api, _connections)->start();
        } else {
            refuseAtOnce(socket, admission == HttpConnections::Admission::AddressFull
                                     ? HttpAnswers::kTooManyFromAddress
                                     : HttpAnswers::kTooManyConnections);
        }
        // One client is accepted per readiness event, whatever became of this one.
        wait();
    }

    // Tells a refused client why, as far as its socket takes the answer without waiting.
    static void refuseAtOnce(tcp::socket& socket, const char* reason) {
        const int fd = socket.native_handle();
        char scratch[4096];
        // What it sent already is read first: closing with unread bytes would reset the
        // connection, and the answer with it.
        while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
        }
        const std::string bytes = HttpAnswers::printTooManyConnections(reason).bytes;
        // MSG_DONTWAIT loses the answer on a full send buffer rather than blocking the thread.
        // MSG_NOSIGNAL avoids SIGPIPE when the client is already gone.
        if (::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            ::shutdown(fd, SHUT_WR);
        }
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    boost::asio::io_context& _io;
    tcp::acceptor& _acceptor;
    WebApi& _api;
    HttpConnections& _connections;
    boost::asio::steady_timer _retry;
};

}  // namespace

HttpListener::HttpListener(std::string address, WebApi& api, const std::atomic<bool>& stop,
                           std::function<void()> onListening, const HttpLimits& limits)
    : _address(std::move(address)),
      _api(api),
      _stop(stop),
      _onListening(std::move(onListening)),
      _limits(limits) {}

void HttpListener::run() {
    {
        boost::asio::io_context io;
        tcp::acceptor acceptor(io);
        // Declared after io: closes its connections before io goes.
        HttpConnections connections(io, _limits);
        boost::system::error_code ec;
        tcp::endpoint endpoint;
        if (resolveAddress(io, _address, endpoint, ec)) {
            // The socket is made by hand so that SOCK_CLOEXEC is set atomically at creation, as it
            // is for accepted sockets.
            int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                ec.assign(errno, boost::system::system_category());
            } else {
                acceptor.assign(endpoint.protocol(), fd, ec);
            }
            if (!ec) {
                // Each step runs only while ec is clear, so the error logged is the first one.
                acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
                acceptor.bind(endpoint, ec);
            }
            if (!ec) {
                acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
            }
        }
        if (ec) {
            QARN_ERR("Could not start web server on address %s, reason: %s", _address.c_str(),
                     ec.message().c_str());
        } else {
            unsigned short port = acceptor.local_endpoint(ec).port();
            _port = port;
            // With port 0 the log names the port actually taken.
            std::string shown = _address;
            if (endpoint.port() == 0) {
                shown = _address.substr(0, _address.rfind(':') + 1) + std::to_string(port);
            }
            QARN_INF("Starting web server on address %s", shown.c_str());
            connections.start();
            std::make_shared<Acceptor>(io, acceptor, _api, connections)->wait();
            if (_onListening) {
                _onListening();
            }
            while (!_stop) {
                // run_for returns after 500 ms or once it runs out of work. In the second case the
                // io_context is stopped and must be restarted before it runs again.
                io.run_for(std::chrono::milliseconds(500));
                if (io.stopped()) {
                    io.restart();
                }
            }
            acceptor.close(ec);
        }
        QARN_INF("Stopping web server on address %s", _address.c_str());
        // Leaving the scope closes every connection, then the io_context.
    }
    // This is reset outside the scope, so port() reads 0 only after every connection is closed.
    _port = 0;
}
