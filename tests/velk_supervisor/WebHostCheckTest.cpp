// DNS rebinding: a page of another site that points its own name at this host
// sends that name in Host. Such requests are refused before any handler, with
// or without Origin; logins are refused to pages of another site.
#include "WebApiFixture.h"

using namespace webtest;

namespace {

// The exact refusal bytes: a 403 that closes the connection, with Content-Length 17 for "Host not
// allowed" plus its newline (16 + 1). Every case compares whole answers, so any change to header
// order or wording breaks them all.
const char* const kHostNotAllowed =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 17\r\n\r\nHost not allowed\n";

class WebHostCheckTest : public WebApiFixture {
protected:
    void SetUp() override {
        WebApiFixture::SetUp();
        // Set before startServer so the server starts with these names. The second is stored in
        // capitals with a trailing dot, yet "panel.example" is served below: the host match
        // ignores case and a trailing dot.
        _apiLimits.allowedHosts = {"velk-box.example", "Panel.Example."};
        startServer();
    }
    // Builds a raw request with the headers exactly as given, each ending in CRLF. Content-Length
    // is added only for a non-empty body, so "x" adds "Content-Length: 1". Empty headers send no
    // Host line at all.
    std::string with(const std::string& requestLine, const std::string& headers,
                     const std::string& body = "") {
        return request(requestLine + "\r\n" + headers +
                       (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                       "\r\n" + body);
    }
};

TEST_F(WebHostCheckTest, ARebindingNameIsRefusedBeforeAnyHandler) {
    const std::string login = "data%5Buser%5D=admin&data%5Bpassword%5D=plumo";
    const std::string save = "mode=save&data=%7B%22config%22%3A%5B%5D%7D";
    // The empty string appends nothing, so each route is tried once with no Origin and once with a
    // foreign one.
    for (const char* origin : {"", "Origin: http://evil.example:10000\r\n"}) {
        const std::string host = std::string("Host: evil.example:10000\r\n") + origin;
        SCOPED_TRACE(host);
        // Login, save, statistics, metrics, UI and upload all get the same bytes. Upload otherwise
        // answers 503, so the Host check runs before routing.
        EXPECT_EQ(with("POST / HTTP/1.1", host, login), kHostNotAllowed);
        EXPECT_EQ(with("POST / HTTP/1.1", host, save), kHostNotAllowed);
        EXPECT_EQ(with("GET /stat.json HTTP/1.1", host), kHostNotAllowed);
        EXPECT_EQ(with("GET /metrics HTTP/1.1", host), kHostNotAllowed);
        EXPECT_EQ(with("GET /ui/ HTTP/1.1", host), kHostNotAllowed);
        EXPECT_EQ(with("POST /upload HTTP/1.1", host, "x"), kHostNotAllowed);
    }
    // Nothing was logged in: the failed-login throttle saw nothing either.
    EXPECT_EQ(_log.count("Failed login"), 0u);
    // A fresh connection shows that a Host without a port is refused too, and that the refusal
    // closes the connection as its "Connection: close" says.
    Connection refused(_port);
    refused.send("GET /stat.json HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(refused.readAnswer(), kHostNotAllowed);
    EXPECT_TRUE(refused.closedByPeer());
}

TEST_F(WebHostCheckTest, ThisHostsNamesAndAddressesAreServed) {
    const std::string version = "GET /?mode=getVersion HTTP/1.1";
    const std::string port = std::to_string(_port);
    const struct {
        std::string host;
        bool allowed;
    } cases[] = {
        {"Host: localhost\r\n", true},
        {"Host: LOCALHOST:" + port + "\r\n", true},
        {"Host: localhost.:" + port + "\r\n", true},
        {"Host: 127.0.0.1:" + port + "\r\n", true},
        {"Host: 127.0.0.9\r\n", true},  // loopback
        {"Host: [::1]:" + port + "\r\n", true},
        {"Host: velk-box.example:" + port + "\r\n", true},
        {"Host: panel.example\r\n", true},
        {"", true},  // no Host at all: no browser page
        {"Host: localhost.evil.example\r\n", false},
        {"Host: evil.localhost\r\n", false},
        {"Host: velk-box.example.evil\r\n", false},
        {"Host: 8.8.8.8\r\n", false},
        {"Host: 0.0.0.0:" + port + "\r\n", false},
        {"Host: localhost:80:80\r\n", false},
        {"Host: localhost:x\r\n", false},
        {"Host: \r\n", false},
    };
    for (const auto& c : cases) {
        // getVersion needs a session, so an accepted Host reaches the session check and gets
        // unauthorizedAnswer. A refused Host gets the 403 first. An empty Host value is refused,
        // while a missing Host is served.
        EXPECT_EQ(with(version, c.host), c.allowed ? unauthorizedAnswer() : kHostNotAllowed) << c.host;
    }
}

// A login from another site's page would hand that page a session.
TEST_F(WebHostCheckTest, LoginFromAnotherSiteIsRefused) {
    const std::string login = "data%5Buser%5D=admin&data%5Bpassword%5D=plumo";
    // A foreign Origin or "null" gets the unauthorized answer, not the "Log in failed!" envelope.
    // The port in Host need not be the listening port; only Origin against Host counts.
    EXPECT_EQ(with("POST / HTTP/1.1", "Host: localhost:1\r\nOrigin: http://evil.example\r\n", login),
              unauthorizedAnswer());
    EXPECT_EQ(with("POST / HTTP/1.1", "Host: localhost:1\r\nOrigin: null\r\n", login), unauthorizedAnswer());
    std::string answer =
        with("POST / HTTP/1.1", "Host: localhost:1\r\nOrigin: http://localhost:1\r\n", login);
    EXPECT_NE(answer.find("Set-Cookie: token="), std::string::npos) << answer;
    EXPECT_NE(answer.find("; path=/; SameSite=Strict; HttpOnly;\r\n"), std::string::npos) << answer;
}

}  // namespace
