// Servers for the web API benchmarks. "api": the management API in this
// process (no D-Bus, no instances) on a loopback port, with one logged-in
// session. "bare": the practical ceiling, a Beast server on one thread that
// answers every request with a fixed string. Prints "PORT <n>" and, for
// "api", "TOKEN <t>", then serves until standard input closes.
#include <fcntl.h>
#include <qarn/QarnLogger.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>

#include "CPUStats.h"
#include "SupervisorConfig.h"
#include "process/VelkManager.h"
#include "video/VideoRouter.h"
#include "web/HttpListener.h"
#include "web/WebApi.h"

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

// A complete HTTP/1.1 response whose Content-Length of 2 matches the body "{}", so a client can
// keep the connection open and send the next request on it.
const std::string kFixed =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}";

// One per accepted connection: it reads a request, writes kFixed, then reads again. It stays alive
// only through the shared pointer captured by its pending handler, and is freed once a read or
// write fails and nothing re-arms it.
class BareSession : public std::enable_shared_from_this<BareSession> {
public:
    explicit BareSession(tcp::socket socket) : _socket(std::move(socket)) {}
    void read() {
        // Cleared so each async_read fills a fresh request. _buffer is kept because it may already
        // hold bytes of the next pipelined request.
        _request = {};
        auto self = shared_from_this();
        http::async_read(_socket, _buffer, _request, [self](boost::beast::error_code ec, size_t) {
            if (ec) {
                return;
            }
            // The request is never looked at. kFixed is a static string, so the buffer stays valid
            // until the write completes.
            boost::asio::async_write(self->_socket, boost::asio::buffer(kFixed),
                                     [self](boost::beast::error_code ec, size_t) {
                                         if (!ec) {
                                             self->read();
                                         }
                                     });
        });
    }

private:
    tcp::socket _socket;
    boost::beast::flat_buffer _buffer;
    http::request<http::string_body> _request;
};

// Re-arms itself after every completion, errors included, so one failed accept does not end
// listening. It runs until io is stopped.
void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](boost::beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            std::make_shared<BareSession>(std::move(socket))->read();
        }
        accept(acceptor);
    });
}

// Returns at end of file or on a read error, so closing the pipe on the parent side stops the
// server.
void waitForStdinClose() {
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

int runBare() {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which is then read back and printed.
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::cout << "PORT " << acceptor.local_endpoint().port() << std::endl;
    accept(acceptor);
    std::thread server([&io] { io.run(); });
    waitForStdinClose();
    // stop makes run return although accept keeps work pending; then the thread can be joined.
    io.stop();
    server.join();
    return 0;
}

int runApi() {
    char dir[] = "/tmp/velk-web-bench-XXXXXX";
    // The temporary directory holds the configuration file, the users, the sessions and the
    // version file, and it is deleted after the inner scope.
    std::string root = mkdtemp(dir);
    auto options = std::make_shared<SupervisorOptions>();
    auto config = std::make_shared<SupervisorConfig>(root + "/config.json");
    auto pool = std::make_shared<boost::asio::io_context>();
    auto cpuStats = std::make_shared<CPUStats>();
    {
        // Scoped so that the listener, api and manager are destroyed before their directory is
        // removed.
        VelkManager manager(pool, cpuStats, std::make_shared<VideoRouter>(), nullptr, options);
        WebApi::Paths paths;
        paths.usersDirectory = root + "/";
        paths.sessionsDirectory = root + "/";
        paths.versionFile = root + "/version";
        WebApi api(paths, *pool, *config, manager, *cpuStats, *options);
        HttpRequest login;
        login.method = "POST";
        login.uri = "/";
        login.body = "data%5Buser%5D=admin&data%5Bpassword%5D=plumo";
        std::smatch match;
        // The login goes straight through api.handle, not over the network, and the session token
        // is taken from the response text as 32 hexadecimal digits.
        std::string answer = api.handle(login).bytes;
        std::regex_search(answer, match, std::regex("token=([0-9a-f]{32})"));
        std::atomic<bool> stop{false};
        HttpListener listener("127.0.0.1:0", api, stop);
        std::thread server([&listener] { listener.run(); });
        // The listener binds port 0 inside run on the other thread, so port() stays 0 until that
        // has happened.
        while (listener.port() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::cout << "PORT " << listener.port() << "\nTOKEN " << match[1] << std::endl;
        waitForStdinClose();
        // stop was handed to the listener at construction. After it is set, the server thread is
        // joined.
        stop = true;
        server.join();
    }
    std::filesystem::remove_all(root);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Both logger descriptors point at /dev/null, so no log text reaches the benchmark's streams.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    qarnLoggerFileDescriptor = null;
    qarnErrorFileDescriptor = null;
    // Any mode other than "bare", or no argument at all, runs the API server.
    std::string mode = argc > 1 ? argv[1] : "api";
    return mode == "bare" ? runBare() : runApi();
}
