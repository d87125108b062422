// How a listener holds its connections: time-outs for idle connections and
// slow requests, the cap on their number and "Expect: 100-continue", over real
// loopback connections with short injected limits.
#include "WebApiFixture.h"
#include "web/ForwardedFor.h"

using namespace webtest;

namespace {

class WebConnectionsTest : public WebApiFixture {
protected:
    std::string version(Connection& connection) {
        connection.send(get("/?mode=getVersion"));
        return connection.readAnswer();
    }
    // Leaves the connection waiting for a body, known to the server as busy.
    static void beginRequest(Connection& connection) {
        connection.send(
            "POST / HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n");
        EXPECT_EQ(connection.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    }
};

const char* const kTooManyFromAddress =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Retry-After: 5\r\nContent-Length: 39\r\n\r\nToo many connections from your address\n";
const char* const kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Retry-After: 5\r\nContent-Length: 21\r\n\r\nToo many connections\n";

const char* const kLoginFailed =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 69\r\n\r\n"
    "{\n\t\"code\" : 401,\n\t\"response\" : \"Log in failed!\",\n\t\"success\" : false\n}";

TEST_F(WebConnectionsTest, IdleAndSlowConnectionsAreClosed) {
    _httpLimits.idleTimeout = std::chrono::milliseconds(50);
    _httpLimits.requestTimeout = std::chrono::milliseconds(50);
    startServer();
    const std::string unauthorized = unauthorizedAnswer();
    const char* const slow[] = {
        "",                                                                   // never sends a request
        "GET /?mode=getVersion HTTP/1.1\r\nHost: local",                      // header never completes
        "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\nmo",  // body never completes
    };
    for (const char* bytes : slow) {
        Connection connection(_port);
        connection.send(bytes);
        EXPECT_TRUE(connection.closedByPeer()) << bytes;
    }
    // After an answer, a keep-alive connection is closed once it stays idle.
    Connection connection(_port);
    EXPECT_EQ(version(connection), unauthorized);
    EXPECT_TRUE(connection.closedByPeer());
}

TEST_F(WebConnectionsTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
    _httpLimits.maxConnections = 3;
    startServer();
    const std::string unauthorized = unauthorizedAnswer();
    Connection first(_port), second(_port), third(_port);
    for (Connection* connection : {&first, &second, &third}) {
        EXPECT_EQ(version(*connection), unauthorized);
    }
    Connection fourth(_port);
    EXPECT_EQ(version(fourth), unauthorized);
    EXPECT_TRUE(first.closedByPeer());
    EXPECT_EQ(version(second), unauthorized);

    // None idle: the one waiting longest for its request (third: answered before fourth and
    // second) gives way, the others carry on.
    for (Connection* connection : {&second, &third, &fourth}) {
        beginRequest(*connection);
    }
    Connection fifth(_port);
    EXPECT_EQ(version(fifth), unauthorized);
    EXPECT_TRUE(third.closedByPeer());
    second.send("user=x");
    EXPECT_EQ(second.readAnswer(), kLoginFailed);
}

// An operator's request (one with a valid session) is never cut for a newcomer: with the cap
// full of them, the newcomer is refused and told why.
TEST_F(WebConnectionsTest, OperatorRequestsAreNeverCutForANewcomer) {
    _httpLimits.maxConnections = 3;
    startServer();
    const std::string token = login();
    std::vector<std::unique_ptr<Connection>> operators;
    for (int i = 0; i < 3; ++i) {
        operators.push_back(std::make_unique<Connection>(_port));
        operators.back()->send(get("/?mode=getVersion", "token=" + token));
        EXPECT_NE(operators.back()->readAnswer().find("\"success\" : true"), std::string::npos);
        beginRequest(*operators.back());
    }
    Connection newcomer(_port, "127.0.0.2");
    EXPECT_EQ(newcomer.readAnswer(), kTooManyConnections);
    EXPECT_TRUE(newcomer.closedByPeer());
    operators[0]->send("user=x");
    EXPECT_EQ(operators[0]->readAnswer(), kLoginFailed);
}

// Slow clients from several addresses, each within its share, fill the cap together: the
// operator is served all the same (the slow client waiting longest gives way each time), and a
// client over its address' share is told why it is refused.
TEST_F(WebConnectionsTest, SlowClientsOnManyAddressesCannotShutOutTheOperator) {
    _httpLimits.maxConnections = 16;
    _httpLimits.maxConnectionsPerAddress = 4;
    startServer();
    const std::string token = login();
    std::vector<std::unique_ptr<Connection>> slow;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 4; ++i) {
            slow.push_back(std::make_unique<Connection>(_port, address));
            slow.back()->send("GET /?mode=getVersion HTTP/1.1\r\nHost: loc");
        }
    }
    for (int i = 0; i < 12; ++i) {
        Connection operatorConnection(_port);
        operatorConnection.send(get("/?mode=getVersion", "token=" + token));
        EXPECT_NE(operatorConnection.readAnswer().find("\"success\" : true"), std::string::npos) << i;
    }
    // The slow clients that gave way were closed unanswered; those left are served when they finish.
    size_t closed = 0;
    for (auto& connection : slow) {
        try {
            connection->send("alhost\r\n\r\n");
        } catch (const std::runtime_error&) {
        }
        const std::string answer = connection->readAnswer();
        if (answer.empty()) {
            ++closed;
        } else {
            EXPECT_EQ(answer, unauthorizedAnswer());
        }
    }
    EXPECT_GE(closed, 1u);
    EXPECT_LE(closed, 12u);

    std::vector<std::unique_ptr<Connection>> share;
    for (int i = 0; i < 4; ++i) {
        share.push_back(std::make_unique<Connection>(_port, "127.0.0.6"));
        share.back()->send("GET /?mode=getVersion HTTP/1.1\r\nHost: loc");
    }
    Connection over(_port, "127.0.0.6");
    EXPECT_EQ(over.readAnswer(), kTooManyFromAddress);
    EXPECT_TRUE(over.closedByPeer());
}

// Slow connections from one address (a request begun, never finished) use up
// that address' share only: the rest of them are refused at once, and another
// address is served all along.
TEST_F(WebConnectionsTest, OneAddressCannotShutOutOthers) {
    startServer();
    const std::string unauthorized = unauthorizedAnswer();
    std::vector<std::unique_ptr<Connection>> slow;
    size_t refused = 0;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(std::make_unique<Connection>(_port, "127.0.0.2"));
        slow.back()->send("GET /?mode=getVersion HTTP/1.1\r\nHost: loc");
        if (i % 50 == 49) {
            Connection other(_port, "127.0.0.3");
            EXPECT_EQ(version(other), unauthorized) << i;
        }
    }
    for (auto& connection : slow) {
        // Those kept answer once they finish their request; the others were closed unanswered.
        try {
            connection->send("alhost\r\n\r\n");
        } catch (const std::runtime_error&) {
        }
        // A refused one was told why, unless its own late bytes reset the connection first.
        std::string answer;
        try {
            answer = connection->readAnswer();
        } catch (const std::runtime_error&) {
        }
        if (answer.empty() || answer == kTooManyFromAddress) {
            ++refused;
        } else {
            EXPECT_EQ(answer, unauthorized);
        }
    }
    EXPECT_EQ(refused, 300u - 32u);
}

// Behind a trusted reverse proxy a connection counts for the client the proxy names, and the
// proxy itself has no share to use up; from anyone else the header changes nothing.
TEST_F(WebConnectionsTest, BehindATrustedProxyTheNamedClientHasTheShare) {
    _httpLimits.maxConnectionsPerAddress = 2;
    _httpLimits.trustedProxies = {"127.0.0.7"};
    startServer();
    auto fromClient = [](const char* client) {
        return "GET /?mode=getVersion HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: " +
               std::string(client) + "\r\n\r\n";
    };
    std::vector<std::unique_ptr<Connection>> proxied;
    for (int i = 0; i < 3; ++i) {
        proxied.push_back(std::make_unique<Connection>(_port, "127.0.0.7"));
    }
    for (int i = 0; i < 2; ++i) {
        proxied[i]->send(fromClient("192.0.2.10"));
        EXPECT_EQ(proxied[i]->readAnswer(), unauthorizedAnswer()) << i;
    }
    proxied[2]->send(fromClient("192.0.2.10"));
    EXPECT_EQ(proxied[2]->readAnswer(), kTooManyFromAddress);
    EXPECT_TRUE(proxied[2]->closedByPeer());
    Connection another(_port, "127.0.0.7");
    another.send(fromClient("192.0.2.11"));
    EXPECT_EQ(another.readAnswer(), unauthorizedAnswer());

    // Not a trusted proxy: counted under its own address, whatever it names.
    Connection first(_port, "127.0.0.8"), second(_port, "127.0.0.8");
    Connection third(_port, "127.0.0.8");
    EXPECT_EQ(third.readAnswer(), kTooManyFromAddress);
    first.send(fromClient("192.0.2.12"));
    EXPECT_EQ(first.readAnswer(), unauthorizedAnswer());
}

TEST(ForwardedForTest, TheClientIsTheLastAddressNotATrustedProxy) {
    const std::vector<std::string> proxies = {"10.0.0.1", "10.0.0.2"};
    const struct {
        std::string peer;
        std::vector<std::string> fields;
        std::string client;
    } cases[] = {
        {"10.0.0.1", {"192.0.2.1"}, "192.0.2.1"},
        {"10.0.0.1", {"198.51.100.9, 192.0.2.1"}, "192.0.2.1"},  // the first entry is the client's own word
        {"10.0.0.1", {"192.0.2.1, 10.0.0.2"}, "192.0.2.1"},      // through two proxies
        {"10.0.0.1", {"192.0.2.1", "10.0.0.2"}, "192.0.2.1"},    // two fields are one list
        {"10.0.0.1", {"::ffff:192.0.2.1"}, "192.0.2.1"},
        {"10.0.0.1", {"2001:db8::1"}, "2001:db8::1"},
        {"10.0.0.1", {"unknown"}, "10.0.0.1"},
        {"10.0.0.1", {"192.0.2.1, 192.0.2.2:80"}, "10.0.0.1"},
        {"10.0.0.1", {}, "10.0.0.1"},
        {"10.0.0.1", {"10.0.0.2"}, "10.0.0.1"},
        {"192.0.2.7", {"192.0.2.1"}, "192.0.2.7"},  // not a proxy: the header is the client's word
    };
    for (const auto& c : cases) {
        HttpRequest request;
        for (const std::string& field : c.fields) {
            request.headers.emplace_back("X-Forwarded-For", field);
        }
        EXPECT_EQ(ForwardedFor::clientAddress(request, c.peer, proxies), c.client) << c.peer;
    }
}

// The login throttle and the audit lines see the client the trusted proxy names.
TEST_F(WebConnectionsTest, BehindATrustedProxyLoginsAreThrottledPerClient) {
    _httpLimits.trustedProxies = {"127.0.0.7"};
    startServer();
    auto login = [this](const char* client, const std::string& password) {
        Connection connection(_port, "127.0.0.7");
        const std::string body = "data%5Buser%5D=admin&data%5Bpassword%5D=" + password;
        connection.send("POST / HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: " + std::string(client) +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
        return connection.readAnswer();
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(login("192.0.2.20", "guess"), jsonAnswer(200, envelopeText(401, "Log in failed!", false)));
    }
    EXPECT_NE(login("192.0.2.20", "plumo").find("\"code\" : 429"), std::string::npos);
    EXPECT_NE(login("192.0.2.21", "plumo").find("Logged in"), std::string::npos);
    EXPECT_EQ(_log.count("Failed login as \"admin\" from 192.0.2.20"), 5u);
    EXPECT_EQ(_log.count("Login as \"admin\" from 192.0.2.21"), 1u);
}

TEST_F(WebConnectionsTest, ThePerAddressCapIsASetting) {
    _httpLimits.maxConnectionsPerAddress = 2;
    startServer();
    Connection first(_port, "127.0.0.2"), second(_port, "127.0.0.2"), third(_port, "127.0.0.2");
    EXPECT_TRUE(third.closedByPeer());
    EXPECT_EQ(version(second), unauthorizedAnswer());
    Connection other(_port, "127.0.0.4");
    EXPECT_EQ(version(other), unauthorizedAnswer());
}

}  // namespace
