// Login sessions: expiry, cookies, logout, restarts and an untrusted directory.
#include <qarn/NSTime.h>
#include <sys/stat.h>

#include "WebApiFixture.h"

using namespace webtest;

namespace {

// Sessions live in sessions.json under sessionsDir(). version() sends the raw Cookie header, and
// alpha() is the answer a valid session gets.
class WebSessionsTest : public WebApiFixture {
protected:
    std::string sessionsFile() const { return sessionsDir() + "sessions.json"; }
    std::string version(const std::string& cookie) { return request(get("/?mode=getVersion", cookie)); }
    std::string alpha() const { return jsonAnswer(200, envelopeText(200, "alpha", true)); }
};

// Two 32-hex-digit tokens used in files written before the server starts.
const char* const kOld = "0123456789abcdef0123456789abcdef";
const char* const kFresh = "fedcba9876543210fedcba9876543210";

// Times are in microseconds. now is T + 0.999999 s. A session made at T − 3600 is 3600.999999 s
// old and still valid, so only whole seconds count. One made exactly 3601 s before now is not
// valid. A default Session is never valid.
TEST(SessionTest, ValidUpTo3600WholeSeconds) {
    NSTime now(1700000000LL * 1000000 + 999999);
    EXPECT_TRUE(Session("t", NSTime((1700000000LL - 3600) * 1000000)).isValidAt(now));
    EXPECT_FALSE(Session("t", NSTime((1700000000LL - 3601) * 1000000 + 999999)).isValidAt(now));
    EXPECT_FALSE(Session().isValid());
}

// One token is stored 3602 s ago and the other 3590 s ago, on either side of the hour.
TEST_F(WebSessionsTest, StoredSessionsExpireByTheirTime) {
    int64_t now = NSTime::now().toInt64();
    svtest::writeFile(sessionsFile(), std::string("[{\"token\": \"") + kOld + "\", \"time\": " +
                                          std::to_string(now - 3602LL * 1000000) + "}, {\"token\": \"" +
                                          kFresh + "\", \"time\": " + std::to_string(now - 3590LL * 1000000) +
                                          ", \"data\": {\"x\": 1}}]");
    startServer();
    // The constructor dropped the expired one and rewrote the file.
    std::string text = svtest::readFile(sessionsFile());
    EXPECT_EQ(text.find(kOld), std::string::npos);
    // The file is rewritten in compact form with sorted keys, so the kept entry's "data" starts
    // right after "[", at offset 1.
    EXPECT_EQ(text.find("{\"data\":{\"x\":1},\"time\":"), 1u) << text;
    EXPECT_EQ(version(std::string("token=") + kOld), unauthorizedAnswer());
    EXPECT_EQ(version(std::string("token=") + kFresh), alpha());
    // Whole tokens never reach the log.
    for (const auto& line : _log.messages()) {
        EXPECT_EQ(line.find(kFresh), std::string::npos) << line;
    }
}

TEST_F(WebSessionsTest, InvalidFileLoadsNothing) {
    // An entry without "time" makes the whole file load nothing, and it is rewritten as "[]\n".
    svtest::writeFile(sessionsFile(), std::string("[{\"token\": \"") + kFresh + "\"}]");
    startServer();
    EXPECT_EQ(svtest::readFile(sessionsFile()), "[]\n");
    EXPECT_EQ(version(std::string("token=") + kFresh), unauthorizedAnswer());
}

TEST_F(WebSessionsTest, TokenCookieIsFoundWhereverItStands) {
    startServer();
    std::string token = login();
    EXPECT_EQ(version("a=1; token=" + token), alpha());
    EXPECT_EQ(version("token=" + token + "; lang=en"), alpha());
    EXPECT_EQ(version("x=1;token=" + token + ";y=2"), alpha());
    // Only the cookie named exactly "token".
    EXPECT_EQ(version("mytoken=" + token), unauthorizedAnswer());
    // Dropping the first character leaves 31 digits, which never match.
    EXPECT_EQ(version("token=" + token.substr(1)), unauthorizedAnswer());
}

TEST_F(WebSessionsTest, LogoutEndsTheSession) {
    startServer();
    std::string token = login();
    EXPECT_EQ(request(get("/?mode=logout", "token=" + token)), jsonAnswer(200, envelopeText(200, "", true)));
    EXPECT_EQ(version("token=" + token), unauthorizedAnswer());
}

TEST_F(WebSessionsTest, SessionsSurviveARestartInAPrivateFile) {
    startServer();
    std::string token = login();
    stopServer();
    struct stat st;
    ASSERT_EQ(stat(sessionsFile().c_str(), &st), 0);
    // After a stop, the file holds the token and is readable and writable only by its owner
    // (0600).
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(svtest::readFile(sessionsFile()).find(token), std::string::npos);
    _stop = false;
    startServer();
    EXPECT_EQ(version("token=" + token), alpha());
}

TEST_F(WebSessionsTest, UntrustedDirectoryKeepsSessionsInMemory) {
    // A directory writable by others makes the server ignore a planted file, keep new logins in
    // memory and leave the file as it was.
    chmod(sessionsDir().c_str(), 0777);
    std::string planted = std::string("[{\"token\": \"") + kFresh +
                          "\", \"time\": " + std::to_string(NSTime::now().toInt64()) + "}]";
    svtest::writeFile(sessionsFile(), planted);
    startServer();
    EXPECT_EQ(version(std::string("token=") + kFresh), unauthorizedAnswer());
    std::string token = login();
    EXPECT_EQ(version("token=" + token), alpha());
    stopServer();
    EXPECT_EQ(svtest::readFile(sessionsFile()), planted);
    // sessionsDir() ends in '/', so the substring drops it to name the directory as the message
    // does.
    EXPECT_EQ(_log.count("Session directory " + sessionsDir() + " cannot be trusted (" +
                         sessionsDir().substr(0, sessionsDir().size() - 1) +
                         " is writable by others): sessions are kept in memory only"),
              1u);
}

TEST_F(WebSessionsTest, SymbolicLinkIsNotFollowed) {
    std::string target = _dir.file("elsewhere.json");
    svtest::writeFile(target, "keep");
    // The sessions file is a symbolic link to another file, which must still hold "keep" after a
    // login and a stop.
    ASSERT_EQ(symlink(target.c_str(), sessionsFile().c_str()), 0);
    startServer();
    login();
    stopServer();
    EXPECT_EQ(svtest::readFile(target), "keep");
}

TEST_F(WebSessionsTest, AnAccountKeepsItsMostRecentlyUsedSessionsUpToTheLimit) {
    _apiLimits.sessionsPerAccount = 2;
    startServer();
    std::string first = login();
    std::string second = login();
    // Using first after second makes second the least recently used of the two, so third's login
    // ends second.
    EXPECT_EQ(version("token=" + first), alpha());  // now used after the second
    std::string third = login();
    EXPECT_EQ(version("token=" + first), alpha());
    EXPECT_EQ(version("token=" + second), unauthorizedAnswer());
    EXPECT_EQ(version("token=" + third), alpha());
    // The log names the ended session only by its first six characters followed by "...".
    EXPECT_EQ(_log.count("Session limit of account 0 reached: session " + second.substr(0, 6) + "... ended"),
              1u);
}

// Sessions stored before they named their account end with any account's
// change; those of an account that is gone end at start.
TEST_F(WebSessionsTest, SessionsOfUnknownAndRemovedAccounts) {
    const std::string ofAdmin = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    const std::string ofGone = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    std::string time = std::to_string(NSTime::now().toInt64() - 10 * 1000000LL);
    // One token has account 0, one has account 5, which does not exist, and one has no account.
    svtest::writeFile(sessionsFile(), "[{\"token\": \"" + ofAdmin + "\", \"time\": " + time +
                                          ", \"user\": 0}, {\"token\": \"" + ofGone +
                                          "\", \"time\": " + time + ", \"user\": 5}, {\"token\": \"" +
                                          kFresh + "\", \"time\": " + time + "}]");
    startServer();
    // The account-5 entry is gone on start. The rest are rewritten with "data":null, and the entry
    // without an account keeps no "user" key.
    EXPECT_EQ(svtest::readFile(sessionsFile()),
              "[{\"data\":null,\"time\":" + time + ",\"token\":\"" + ofAdmin +
                  "\",\"user\":0},{\"data\":null,\"time\":" + time + ",\"token\":\"" + kFresh + "\"}]\n");
    EXPECT_EQ(version("token=" + ofGone), unauthorizedAnswer());
    EXPECT_EQ(version(std::string("token=") + kFresh), alpha());
    std::string token = login();
    postMode("setUser", "data%5Blogin%5D=operator&data%5Bpassword%5D=p", token);
    EXPECT_EQ(version(std::string("token=") + kFresh), alpha());  // a new account changes nobody's access
    // Changing account 1 ends the session that names no account, but not account 0's sessions.
    postMode("setUser", "data%5Bid%5D=1&data%5Blogin%5D=operator&data%5Bpassword%5D=q", token);
    EXPECT_EQ(version(std::string("token=") + kFresh), unauthorizedAnswer());
    EXPECT_EQ(version("token=" + ofAdmin), alpha());
    EXPECT_EQ(version("token=" + token), alpha());
}

}  // namespace
