// How a listener holds its connections: time-outs for idle connections and
// slow requests, the cap on their number and "Expect: 100-continue", over real
// loopback connections with short injected limits.
#include "WebApiFixture.h"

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

    // None idle: the newcomer is closed, the busy ones carry on.
    for (Connection* connection : {&second, &third, &fourth}) {
        beginRequest(*connection);
    }
    Connection fifth(_port);
    EXPECT_TRUE(fifth.closedByPeer());
    EXPECT_EQ(fifth.readAnswer(), "");
    second.send("user=x");
    EXPECT_EQ(second.readAnswer(), kLoginFailed);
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
        std::string answer = connection->readAnswer();
        if (answer.empty()) {
            ++refused;
        } else {
            EXPECT_EQ(answer, unauthorized);
        }
    }
    EXPECT_EQ(refused, 300u - 32u);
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
