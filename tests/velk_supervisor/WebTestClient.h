// A raw HTTP client for the web API tests: sends exact bytes over loopback and
// reads the whole answer (by Content-Length, or to the end of the connection).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <cctype>
#include <cstdio>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

namespace webtest {

class Connection {
public:
    // `source`: the loopback address to connect from (any 127.x.y.z), or the default.
    explicit Connection(unsigned short port, const char* source = nullptr) {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, source, &local.sin_addr);
            if (bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                close(_fd);
                throw std::runtime_error("bind failed");
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(_fd);
            throw std::runtime_error("connect failed");
        }
    }
    ~Connection() { close(_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send failed");
            }
            done += static_cast<size_t>(n);
        }
    }

    // Tells the server that nothing more comes.
    void finishSending() { shutdown(_fd, SHUT_WR); }

    // One answer: the head, then Content-Length bytes, or everything up to the close.
    std::string readAnswer() {
        for (;;) {
            size_t headEnd = _pending.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::smatch match;
                std::string head = _pending.substr(0, headEnd);
                if (std::regex_search(head, match, std::regex("Content-Length: ([0-9]+)"))) {
                    size_t total = headEnd + 4 + std::stoul(match[1]);
                    if (_pending.size() >= total) {
                        std::string answer = _pending.substr(0, total);
                        _pending.erase(0, total);
                        return answer;
                    }
                }
            }
            if (!readMore()) {
                std::string answer = _pending;
                _pending.clear();
                return answer;
            }
        }
    }

    // Everything up to and including `end` (an interim answer, for instance).
    std::string readUntil(const std::string& end) {
        size_t found;
        while ((found = _pending.find(end)) == std::string::npos) {
            if (!readMore()) {
                throw std::runtime_error("closed before \"" + end + "\"");
            }
        }
        std::string head = _pending.substr(0, found + end.size());
        _pending.erase(0, found + end.size());
        return head;
    }

    // True when the server closed the connection (after what it sent).
    bool closedByPeer() {
        while (readMore()) {
        }
        return _closed;
    }

private:
    bool readMore() {
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) {
            throw std::runtime_error("no answer within 30 s");
        }
        char buffer[65536];
        ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            _closed = true;
            return false;
        }
        _pending.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int _fd;
    std::string _pending;
    bool _closed = false;
};

// The body of a whole answer: what follows the header's blank line.
inline std::string bodyOf(const std::string& answer) {
    size_t head = answer.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : answer.substr(head + 4);
}

// A JSON text the test expects to be well formed.
inline Json::Value parseJson(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
    return value;
}

// A form field's value with every byte but letters and digits percent-encoded.
inline std::string percentEncoded(const std::string& text) {
    std::string out;
    char buffer[4];
    for (unsigned char c : text) {
        if (isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

inline std::string get(const std::string& target, const std::string& cookie = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
           (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n";
}

inline std::string post(const std::string& target, const std::string& body, const std::string& cookie = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
           (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer of printJsonResponse for a styled JSON text.
inline std::string jsonAnswer(int status, const std::string& text) {
    return "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: application/json; charset=utf-8\r\n" +
           "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// The envelope in the default styled form with a string "response".
inline std::string envelopeText(int code, const std::string& response, bool success) {
    return "{\n\t\"code\" : " + std::to_string(code) + ",\n\t\"response\" : \"" + response +
           "\",\n\t\"success\" : " + (success ? "true" : "false") + "\n}";
}

// The answer of printInternalServerErrorResponse.
inline std::string internalError(const std::string& text) {
    return "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\n\r\n" + text;
}

// "launchStatus" while an apply task runs.
inline std::string pendingAnswer() {
    return jsonAnswer(200, envelopeText(200, "pending", true));
}

inline const char* unauthorizedAnswer() {
    return "HTTP/1.1 200 OK\r\n"
           "Set-Cookie: token=; expires=Thu, 01 Jan 1970 00:00:01 GMT; path=/; \r\n"
           "Content-Type: application/json; charset=utf-8\r\n"
           "Content-Length: 67\r\n\r\n"
           "{\n\t\"code\" : 401,\n\t\"response\" : \"Unauthorized\",\n\t\"success\" : false\n}";
}

}  // namespace webtest
