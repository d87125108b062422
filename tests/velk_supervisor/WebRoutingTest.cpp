// Routing and the exact answer bytes over a real loopback connection.
#include "WebApiFixture.h"

using namespace webtest;

namespace {

// Extends the shared fixture only to list the host names the raw requests below send.
class WebRoutingTest : public WebApiFixture {
protected:
    void SetUp() override {
        WebApiFixture::SetUp();
        _apiLimits.allowedHosts = {"box", "x"};  // the names the cases below use
        startServer();
    }
};

// Unknown routes answer HTTP 404 with the same code in the envelope and success false.
std::string notFoundAnswer() {
    return jsonAnswer(404, envelopeText(404, "Not found", false));
}

// The token is captured as 32 lowercase hex digits and then spliced into the expected bytes, so
// the whole answer is compared. This covers Set-Cookie coming before Content-Type and the body
// length counted with its final newline.
TEST_F(WebRoutingTest, LoginAnswersCookieAndCompactBody) {
    std::string answer = request(post("/", "data%5Buser%5D=admin&data%5Bpassword%5D=plumo"));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(answer, match, std::regex("token=([0-9a-f]{32});"))) << answer;
    std::string body = "{\"code\":200,\"response\":\"Logged in\",\"success\":true}\n";
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nSet-Cookie: token=" + match[1].str() +
                          "; path=/; SameSite=Strict; HttpOnly;\r\nContent-Type: application/json; "
                          "charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
    // Tokens are random: a second login in the same second gets another one.
    EXPECT_NE(login(), match[1].str());
}

// A failed login is HTTP 200 carrying 401 only inside the envelope, and it sets no cookie. An
// empty body counts as a failed login.
TEST_F(WebRoutingTest, LoginFailureIsAnEnvelopeWithoutCookie) {
    EXPECT_EQ(request(post("/", "data%5Buser%5D=admin&data%5Bpassword%5D=wrong")),
              jsonAnswer(200, envelopeText(401, "Log in failed!", false)));
    EXPECT_EQ(request(post("/", "")), jsonAnswer(200, envelopeText(401, "Log in failed!", false)));
}

// An unknown mode without a session is unauthorized rather than 404, so the session check comes
// before the mode lookup. A well-formed token that was never issued is refused too.
TEST_F(WebRoutingTest, ProtectedModesNeedASession) {
    EXPECT_EQ(request(get("/?mode=getVersion")), unauthorizedAnswer());
    EXPECT_EQ(request(get("/?mode=noSuchMode")), unauthorizedAnswer());
    EXPECT_EQ(request(get("/?mode=getVersion", "token=0123456789abcdef0123456789abcdef")),
              unauthorizedAnswer());
    EXPECT_EQ(request(post("/", "mode=restart&velkName=a")), unauthorizedAnswer());
    std::string token = login();
    EXPECT_EQ(getMode("getVersion", token), jsonAnswer(200, envelopeText(200, "alpha", true)));
    EXPECT_EQ(getMode("noSuchMode", token), notFoundAnswer());
}

// Without a mode, or on a path other than "/", a GET is 404. A POST elsewhere, or any other
// method, gets internalError with its own text.
TEST_F(WebRoutingTest, NotFoundAndServerErrors) {
    EXPECT_EQ(request(get("/")), notFoundAnswer());
    EXPECT_EQ(request(get("/?")), notFoundAnswer());
    EXPECT_EQ(request(get("/index.html?mode=getVersion")), notFoundAnswer());
    EXPECT_EQ(request(post("/other", "mode=save")), internalError("Not found"));
    EXPECT_EQ(request("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"),
              internalError("Some REST crap?"));
    EXPECT_EQ(request("DELETE /stat.json HTTP/1.1\r\nHost: x\r\n\r\n"), internalError("Some REST crap?"));
}

// Every target beginning with "/upload" in any case, "/uploads" included, gets this 503. It clears
// the cookie, has no Content-Length and is followed by a close.
TEST_F(WebRoutingTest, UploadIsUnavailableAndClosesInAnyCase) {
    const std::string expected =
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Set-Cookie: token=; expires=Thu, 01 Jan 1970 00:00:01 GMT; path=/;\r\n\r\n\r\n";
    for (const char* target : {"/upload", "/UPLOAD", "/Upload/firmware/x.bin", "/uploads?x=1"}) {
        Connection connection(_port);
        connection.send(post(target, "a=b"));
        EXPECT_EQ(connection.readAnswer(), expected) << target;
        EXPECT_TRUE(connection.closedByPeer()) << target;
    }
}

// The field name "mode" is matched without case, but its value is matched with case.
TEST_F(WebRoutingTest, ModeFieldNameIgnoresCaseButValueDoesNot) {
    std::string token = login();
    // Reaches the restart handler: "Process is not found" is its answer for an unknown name.
    EXPECT_EQ(request(post("/", "MODE=restart&velkName=nothing", "token=" + token)),
              jsonAnswer(200, envelopeText(200, "Process is not found", false)));
    // A mode value in capitals is unknown: a login attempt without credentials.
    EXPECT_EQ(request(post("/", "mode=RESTART&velkName=nothing", "token=" + token)),
              jsonAnswer(200, envelopeText(401, "Log in failed!", false)));
    // 255 bytes still fit (a protected mode); 256 count as missing, so even without a session it is a login.
    EXPECT_EQ(request(post("/", "mode=" + std::string(255, 'x'))), unauthorizedAnswer());
    // At 256 bytes the mode counts as missing, so a POST becomes a login attempt. Over GET with a
    // session, both 255 and 256 bytes give 404.
    EXPECT_EQ(request(post("/", "mode=" + std::string(256, 'x'))),
              jsonAnswer(200, envelopeText(401, "Log in failed!", false)));
    EXPECT_EQ(request(get("/?mode=" + std::string(255, 'x'), "token=" + token)), notFoundAnswer());
    EXPECT_EQ(request(get("/?mode=" + std::string(256, 'x'), "token=" + token)), notFoundAnswer());
}

TEST_F(WebRoutingTest, FixedAnswers) {
    std::string token = login();
    // These fixed answers are tab-indented JSON, unlike the compact envelopeText, so they are
    // spelled out byte for byte.
    EXPECT_EQ(getMode("getAvalibleTimeZones", token),
              jsonAnswer(200, "{\n\t\"code\" : 200,\n\t\"response\" : [],\n\t\"success\" : true\n}"));
    EXPECT_EQ(
        getMode("getNetwork", token),
        jsonAnswer(
            200,
            "{\n\t\"code\" : 200,\n\t\"response\" : \n\t{\n\t\t\"interfaces\" : [],\n\t\t\"ntp\" : \"NTP "
            "config is not supported\",\n\t\t\"tz\" : \"\"\n\t},\n\t\"success\" : true\n}"));
    EXPECT_EQ(getMode("getPresets", token), jsonAnswer(200, envelopeText(200, "", true)));
    EXPECT_EQ(getMode("getIdentity", token), jsonAnswer(200, envelopeText(200, "", true)));
    EXPECT_EQ(getMode("load", token), jsonAnswer(200, envelopeText(200, "", true)));
    EXPECT_EQ(getMode("getConfigHash", token),
              jsonAnswer(
                  200,
                  "{\n\t\"code\" : 200,\n\t\"response\" : \n\t{\n\t\t\"md5_hash\" : \"\",\n\t\t\"version\" : "
                  "\"\"\n\t},\n\t\"success\" : true\n}"));
    // Both modes must give identical bytes.
    EXPECT_EQ(getMode("getConfigVersion", token), getMode("getConfigHash", token));
}

TEST_F(WebRoutingTest, KeepAliveServesSeveralRequestsAndPipelining) {
    std::string token = login();
    Connection connection(_port);
    std::string one = get("/?mode=getVersion", "token=" + token);
    // Two requests in a single send must yield two answers in order, and the connection must stay
    // open for a third.
    connection.send(one + one);
    std::string expected = jsonAnswer(200, envelopeText(200, "alpha", true));
    EXPECT_EQ(connection.readAnswer(), expected);
    EXPECT_EQ(connection.readAnswer(), expected);
    connection.send(one);
    EXPECT_EQ(connection.readAnswer(), expected);
}

// Each oversized request gets its status with Content-Length 0 and then a close.
TEST_F(WebRoutingTest, OversizedRequestsAreAnsweredThenClosed) {
    const std::string headerTooLarge =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const std::string bodyTooLarge =
        "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const struct {
        std::string bytes;
        const std::string& answer;
    } cases[] = {
        {"GET /?mode=getVersion HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", headerTooLarge},
        {"POST / HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n", bodyTooLarge},
        // The body already on its way: the answer still arrives whole.
        {"POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n" + std::string(200000, 'x'), bodyTooLarge},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n" + std::string(4194305, 'x'),
         bodyTooLarge},
    };
    for (const auto& c : cases) {
        Connection connection(_port);
        try {
            connection.send(c.bytes);
        } catch (const std::runtime_error&) {
            // The server may stop reading once it has answered.
        }
        // Ends the sending side so the server sees no more bytes, even when the send above was cut
        // short.
        connection.finishSending();
        EXPECT_EQ(connection.readAnswer(), c.answer) << c.bytes.substr(0, 40);
        EXPECT_TRUE(connection.closedByPeer());
    }
    // The listener still serves.
    EXPECT_EQ(request(get("/")), notFoundAnswer());
}

// The answer has no Content-Length, so the end of the body shows only by the close checked below.
TEST_F(WebRoutingTest, M3uDownloadHasNoLengthAndCloses) {
    std::string token = login();
    Connection connection(_port);
    connection.send(get("/?mode=getM3u", "token=" + token));
    std::string answer = connection.readAnswer();
    // "Content-disposition" keeps its lowercase d because the bytes are compared exactly.
    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: "
              "binary\r\nContent-disposition: attachment; filename=\"velk_all.m3u\"\r\n\r\n#EXTM3U\n");
    EXPECT_TRUE(connection.closedByPeer());
}

// A page of another site may make the browser send a request; it names that
// site in Origin, and a state change is then refused.
TEST_F(WebRoutingTest, StateChangesFromAnotherSiteAreRefused) {
    std::string token = login();
    // Sends a restart with the given Host and Origin plus the session cookie. "Process is not
    // found" shows that the handler ran.
    auto restart = [&](const std::string& headers) {
        std::string body = "mode=restart&velkName=nothing";
        return request("POST / HTTP/1.1\r\n" + headers + "Cookie: token=" + token +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    const std::string handled = jsonAnswer(200, envelopeText(200, "Process is not found", false));
    const struct {
        std::string headers;
        bool refused;
    } cases[] = {
        {"Host: localhost\r\n", false},
        {"Host: box:10000\r\nOrigin: http://box:10000\r\n", false},
        {"Host: Box:10000\r\nOrigin: https://box:10000\r\n", false},
        {"Host: box:10000\r\nOrigin: http://evil.example\r\n", true},
        {"Host: box:10000\r\nOrigin: http://box:8080\r\n", true},
        {"Host: box:10000\r\nOrigin: http://box\r\n", true},
        {"Host: box\r\nOrigin: http://box.evil.example\r\n", true},
        {"Host: box\r\nOrigin: null\r\n", true},
        {"Origin: http://box\r\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(restart(c.headers), c.refused ? unauthorizedAnswer() : handled) << c.headers;
    }
    // Every state-changing mode, logout included; reading stays open to any page the browser lets read.
    std::string evil = "Host: box\r\nOrigin: http://evil.example\r\n";
    for (const char* mode : {"reboot", "setUser", "removeUser", "save"}) {
        std::string body = std::string("mode=") + mode;
        EXPECT_EQ(request("POST / HTTP/1.1\r\n" + evil + "Cookie: token=" + token +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
                  unauthorizedAnswer())
            << mode;
    }
    // Logout over GET is refused as well, while getVersion from the same page is still answered.
    EXPECT_EQ(request("GET /?mode=logout HTTP/1.1\r\n" + evil + "Cookie: token=" + token + "\r\n\r\n"),
              unauthorizedAnswer());
    EXPECT_EQ(request("GET /?mode=getVersion HTTP/1.1\r\n" + evil + "Cookie: token=" + token + "\r\n\r\n"),
              jsonAnswer(200, envelopeText(200, "alpha", true)));
}

}  // namespace
