// Accounts through the API: the file on first start, invalid, damaged and
// untrusted files, setUser and removeUser with the change on disk at once, the
// sessions they end, and the throttling of failed logins.
#include <qarn/QarnJson.h>
#include <sys/stat.h>

#include "WebApiFixture.h"

using namespace webtest;

namespace {

// Adds helpers that build, byte for byte, what the server is expected to write to disk and to
// answer, so tests compare whole strings instead of parsing them.
class WebAccountsTest : public WebApiFixture {
protected:
    // usersDir() already ends with a slash, so plain concatenation gives the accounts file inside
    // that directory.
    std::string usersFile() const { return usersDir() + "users.json"; }
    // Builds one stored account in the exact form the file holds: compact JSON, keys in the order
    // id, login, password, and the password as calcMd5String's digest. For example, account(1,
    // "op", "x") gives {"id":1,"login":"op","password":"<digest of x>"}. The login is inserted as
    // is, so tests pass only plain names.
    static std::string account(int id, const std::string& login, const std::string& password) {
        return "{\"id\":" + std::to_string(id) + ",\"login\":\"" + login + "\",\"password\":\"" +
               calcMd5String(password) + "\"}";
    }
    // Wraps an already styled list in the success envelope the API answers with. The list must use
    // the writer's own tab-indented style and start with its newline, as kTwoUsers does, because
    // the text is spliced directly after "response" : .
    std::string usersAnswer(const std::string& list) {
        return jsonAnswer(200,
                          "{\n\t\"code\" : 200,\n\t\"response\" : " + list + ",\n\t\"success\" : true\n}");
    }
};

// The listing of accounts 0 and 1, indented two tabs, one level deeper than the envelope. Answers
// give only id and login, with no digest.
const char* const kTwoUsers =
    "\n\t[\n\t\t{\n\t\t\t\"id\" : 0,\n\t\t\t\"login\" : \"admin\"\n\t\t},\n\t\t{\n\t\t\t\"id\" : 1,\n\t\t\t"
    "\"login\" : \"operator\"\n\t\t}\n\t]";
// The same listing once only account 0 is left.
const char* const kOneUser = "\n\t[\n\t\t{\n\t\t\t\"id\" : 0,\n\t\t\t\"login\" : \"admin\"\n\t\t}\n\t]";

TEST_F(WebAccountsTest, FirstStartWritesTheDefaultAccountPrivately) {
    startServer();
    // A first start writes exactly the default account followed by a trailing newline.
    EXPECT_EQ(svtest::readFile(usersFile()), "[" + account(0, "admin", "plumo") + "]\n");
    struct stat st;
    ASSERT_EQ(stat(usersFile().c_str(), &st), 0);
    // Only the owner may read or write the file, because it holds password digests.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // login() with its default arguments succeeds, so the default password is the one that was
    // written.
    EXPECT_FALSE(login().empty());
    // Digests never reach the log.
    for (const auto& line : _log.messages()) {
        // No captured message contains the digest of the default password.
        EXPECT_EQ(line.find(calcMd5String("plumo")), std::string::npos) << line;
    }
    // The loaded account is reported once, by id and login.
    EXPECT_EQ(_log.count("id: 0 login: admin"), 1u);
    // A first start is no fault: one line says what happened, nothing about the accounts warns.
    EXPECT_EQ(
        _log.count("No users file " + usersFile() + " yet: it is created with the default account \"admin\""),
        1u);
    // The raw log file is read, not the captured messages. Any error or warning line is tolerated
    // only if it names the configuration file. None may concern the users file.
    for (const auto& line : svtest::readLines(_log.path())) {
        if (line.find("[ERR]") != std::string::npos || line.find("[WRN]") != std::string::npos) {
            EXPECT_NE(line.find("velk_supervisor_config.json"), std::string::npos) << line;
        }
    }
}

TEST_F(WebAccountsTest, DefaultPasswordComesFromTheSetting) {
    // Security is built directly with a users directory and a default password, and no server
    // runs. With no users file present, the default account takes the password given here.
    Security security(usersDir(), "s3cret");
    EXPECT_TRUE(security.authUser("admin", "s3cret"));
    // The fixture's usual default password is refused, which shows the setting replaced it.
    EXPECT_FALSE(security.authUser("admin", "plumo"));
}

TEST_F(WebAccountsTest, InvalidFileIsKeptAsideThenTheDefaultIsWritten) {
    // The file is well-formed JSON, but its second entry has no password, and that makes the whole
    // file invalid.
    std::string invalid = "[" + account(0, "root", "x") + ", {\"id\": 1, \"login\": \"b\"}]";
    svtest::writeFile(usersFile(), invalid);
    svtest::writeFile(usersFile() + ".bad", "an older one");
    startServer();
    EXPECT_EQ(_log.count("Object contains no password"), 1u);
    EXPECT_EQ(_log.count("Damaged users file kept as " + usersFile() + ".bad"), 1u);
    // The warning's text holds a line break.
    EXPECT_EQ(_log.count("Config file parse error"), 1u);
    // The leading space matters: this is the part of the warning that follows its line break.
    EXPECT_EQ(_log.count(" Setting default config"), 1u);
    EXPECT_EQ(svtest::readFile(usersFile()), "[" + account(0, "admin", "plumo") + "]\n");
    // The kept copy holds the invalid text exactly as it was read.
    EXPECT_EQ(svtest::readFile(usersFile() + ".bad"), invalid);
    struct stat st;
    ASSERT_EQ(stat((usersFile() + ".bad").c_str(), &st), 0);
    // The copy kept aside is as private as the users file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // data%5Buser%5D is the percent-encoded form field data[user]. The "root" account from the
    // invalid file cannot log in, and a failed login is still HTTP 200, carrying 401 inside the
    // envelope.
    std::string answer = request(post("/", "data%5Buser%5D=root&data%5Bpassword%5D=x"));
    EXPECT_EQ(answer, jsonAnswer(200, envelopeText(401, "Log in failed!", false)));
}

TEST_F(WebAccountsTest, OneDamagedCharacterIsKeptAside) {
    std::string damaged = "[" + account(0, "admin", "mine") + "," + account(1, "op", "x") + "]\n";
    // The first comma in the text separates account 0's id from its login. Turning it into a
    // semicolon makes the document unparsable.
    damaged[damaged.find(",")] = ';';
    svtest::writeFile(usersFile(), damaged);
    startServer();
    EXPECT_EQ(_log.count("Json parse error"), 1u);
    EXPECT_EQ(svtest::readFile(usersFile() + ".bad"), damaged);
    // The default password works and the file's own admin password does not, which shows the
    // default account replaced the file's content.
    EXPECT_FALSE(login("admin", "plumo").empty());
}

TEST_F(WebAccountsTest, DamagedFileThatCannotBeKeptAsideStaysAsItIs) {
    // A list with no closing bracket, so the text cannot be parsed.
    std::string damaged = "[" + account(0, "admin", "mine");
    svtest::writeFile(usersFile(), damaged);
    // A directory occupying the .bad path stops the damaged file from being kept aside there.
    ASSERT_EQ(mkdir((usersFile() + ".bad").c_str(), 0700), 0);
    startServer();
    EXPECT_EQ(_log.count("Damaged users file " + usersFile() +
                         " could not be kept aside: the default account is kept in memory only"),
              1u);
    // The default account still works from memory.
    EXPECT_FALSE(login("admin", "plumo").empty());
    stopServer();
    // Nothing was written over the damaged file, since no copy of it exists elsewhere.
    EXPECT_EQ(svtest::readFile(usersFile()), damaged);
}

// A file or directory that others could have placed: the default account in
// memory, nothing read or written there.
TEST_F(WebAccountsTest, UntrustedFileOrDirectoryKeepsTheDefaultInMemory) {
    const std::string plantedText = "[" + account(0, "planted", "x") + "]";
    // The same checks run twice. The first pass uses users.json as a symbolic link to a file
    // outside the users directory. The second uses a users directory writable by everyone.
    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "symbolic link" : "directory writable by others");
        // In the link case the planted text lives beside the temporary root and users.json points
        // to it. In the other case the planted text is users.json itself.
        std::string planted = link ? _dir.file("planted.json") : usersFile();
        svtest::writeFile(planted, plantedText);
        std::string dir = usersDir();
        std::string error;
        if (link) {
            ASSERT_EQ(symlink(planted.c_str(), usersFile().c_str()), 0);
            error = "Users file " + usersFile() + " cannot be trusted (a symbolic link)";
        } else {
            chmod(dir.c_str(), 0777);
            // The message names the directory without its trailing slash. For ".../var/lib/qarn/"
            // it names ".../var/lib/qarn".
            error = "Users directory " + dir + " cannot be trusted (" + dir.substr(0, dir.size() - 1) +
                    " is writable by others)";
        }
        startServer();
        EXPECT_EQ(_log.count(error + ": the default account is kept in memory only"), 1u);
        // The planted account was not read, so it cannot log in.
        EXPECT_EQ(request(post("/", "data%5Buser%5D=planted&data%5Bpassword%5D=x")),
                  jsonAnswer(200, envelopeText(401, "Log in failed!", false)));
        std::string token = login();
        // setUser still succeeds, but only in memory. The answer lists the new account as id 1.
        EXPECT_EQ(postMode("setUser", "data%5Blogin%5D=operator&data%5Bpassword%5D=p", token),
                  usersAnswer(kTwoUsers));
        stopServer();
        // The planted file was neither read into use nor overwritten.
        EXPECT_EQ(svtest::readFile(planted), plantedText);
        struct stat st;
        EXPECT_EQ(lstat(usersFile().c_str(), &st), 0);
        // users.json stays a link in the first pass and a plain file in the second.
        EXPECT_EQ(S_ISLNK(st.st_mode), link);
        // No write was even attempted, so no write error is logged.
        EXPECT_EQ(_log.count("Write config error"), 0u);
        // The directory mode is restored and users.json removed before the next pass. _stop is
        // cleared because stopServer left it true, and the next startServer shares that same flag
        // with its new listener.
        chmod(dir.c_str(), 0755);
        unlink(usersFile().c_str());
        _stop = false;
    }
}

TEST_F(WebAccountsTest, SetAndRemoveUsersAreOnDiskAtOnce) {
    startServer();
    std::string token = login();
    // Missing id: a new account under the smallest free id.
    EXPECT_EQ(postMode("setUser", "data%5Blogin%5D=operator&data%5Bpassword%5D=p%40ss", token),
              usersAnswer(kTwoUsers));
    EXPECT_EQ(svtest::readFile(usersFile()),
              "[" + account(0, "admin", "plumo") + "," + account(1, "operator", "p@ss") + "]\n");
    // The login sends the password encoded again, so the server compares against the same decoded
    // value.
    EXPECT_FALSE(login("operator", "p%40ss").empty());
    // Empty password: nothing created, same list.
    EXPECT_EQ(postMode("setUser", "data%5Blogin%5D=third&data%5Bpassword%5D=", token),
              usersAnswer(kTwoUsers));
    // Another login under id 0 changes nothing; the right login changes the password.
    EXPECT_EQ(postMode("setUser", "data%5Bid%5D=0&data%5Blogin%5D=root&data%5Bpassword%5D=n", token),
              usersAnswer(kTwoUsers));
    // An id of "+0", which form decoding reads as a blank followed by 0, is still taken as account
    // 0. The login matches, so this time the password changes.
    EXPECT_EQ(postMode("setUser", "data%5Bid%5D=+0&data%5Blogin%5D=admin&data%5Bpassword%5D=new", token),
              usersAnswer(kTwoUsers));
    EXPECT_EQ(svtest::readFile(usersFile()),
              "[" + account(0, "admin", "new") + "," + account(1, "operator", "p@ss") + "]\n");
    // The session of the changed account stays valid.
    EXPECT_EQ(getMode("getUsers", token), usersAnswer(kTwoUsers));

    // removeUser answers a bare boolean inside the usual success envelope.
    std::string falseAnswer =
        jsonAnswer(200, "{\n\t\"code\" : 200,\n\t\"response\" : false,\n\t\"success\" : true\n}");
    std::string trueAnswer =
        jsonAnswer(200, "{\n\t\"code\" : 200,\n\t\"response\" : true,\n\t\"success\" : true\n}");
    // An id that is not a number removes nothing.
    EXPECT_EQ(postMode("removeUser", "data%5Bid%5D=abc", token), falseAnswer);
    // An id that no account holds removes nothing.
    EXPECT_EQ(postMode("removeUser", "data%5Bid%5D=7", token), falseAnswer);
    // An existing account is removed, and the file is rewritten at once without it.
    EXPECT_EQ(postMode("removeUser", "data%5Bid%5D=1", token), trueAnswer);
    EXPECT_EQ(svtest::readFile(usersFile()), "[" + account(0, "admin", "new") + "]\n");
    // Account 0 is both the caller's own account and the last one left. Its removal is refused,
    // and getUsers still lists it.
    EXPECT_EQ(postMode("removeUser", "data%5Bid%5D=0", token), falseAnswer);
    EXPECT_EQ(getMode("getUsers", token), usersAnswer(kOneUser));
}

TEST_F(WebAccountsTest, RemovedAccountAndChangedPasswordEndSessions) {
    startServer();
    std::string admin = login();
    // Creates operator, which gets the smallest free id, 1.
    postMode("setUser", "data%5Blogin%5D=operator&data%5Bpassword%5D=p", admin);
    std::string first = login("operator", "p");
    // A second login makes a second, separate session of the same account.
    std::string second = login("operator", "p");
    // Another account sets a new password: every session of the account ends.
    postMode("setUser", "data%5Bid%5D=1&data%5Blogin%5D=operator&data%5Bpassword%5D=q", admin);
    EXPECT_EQ(getMode("getUsers", first), unauthorizedAnswer());
    EXPECT_EQ(getMode("getUsers", second), unauthorizedAnswer());
    // One line reports both sessions together.
    EXPECT_EQ(_log.count("2 session(s) of account 1 ended"), 1u);
    // The account changes its own password: the caller's session stays, the others end.
    std::string mine = login("operator", "q");
    std::string other = login("operator", "q");
    // The caller here is operator's own session, mine.
    postMode("setUser", "data%5Bid%5D=1&data%5Blogin%5D=operator&data%5Bpassword%5D=r", mine);
    EXPECT_EQ(getMode("getUsers", mine), usersAnswer(kTwoUsers));
    EXPECT_EQ(getMode("getUsers", other), unauthorizedAnswer());
    // Removal ends the rest at once, in memory and in the file; nothing can be saved with them.
    EXPECT_EQ(postMode("removeUser", "data%5Bid%5D=1", admin),
              jsonAnswer(200, "{\n\t\"code\" : 200,\n\t\"response\" : true,\n\t\"success\" : true\n}"));
    EXPECT_EQ(_log.count("1 session(s) of account 1 ended"), 2u);
    // The sessions file is read right after the removal, before any later request can touch it.
    std::string file = svtest::readFile(sessionsDir() + "sessions.json");
    // %7B%22config%22%3A%5B%5D%7D is {"config":[]}. The ended session cannot save.
    EXPECT_EQ(postMode("save", "data=%7B%22config%22%3A%5B%5D%7D", mine), unauthorizedAnswer());
    EXPECT_EQ(getMode("getUsers", admin), usersAnswer(kOneUser));
    // The session's time varies between runs, so it is captured and spliced into the expected
    // text.
    std::smatch time;
    ASSERT_TRUE(std::regex_search(file, time, std::regex("\"time\":([0-9]+)"))) << file;
    // Only admin's session remains in the file, owned by user 0.
    EXPECT_EQ(file,
              "[{\"data\":null,\"time\":" + time[1].str() + ",\"token\":\"" + admin + "\",\"user\":0}]\n");
}

// The console shows whose session it holds.
TEST_F(WebAccountsTest, GetAccountNamesTheSessionsAccount) {
    startServer();
    std::string admin = login();
    postMode("setUser", "data%5Blogin%5D=operator&data%5Bpassword%5D=p", admin);
    EXPECT_EQ(getMode("getAccount", admin),
              usersAnswer("\n\t{\n\t\t\"id\" : 0,\n\t\t\"login\" : \"admin\"\n\t}"));
    // The operator's fresh session is reported as account 1.
    EXPECT_EQ(getMode("getAccount", login("operator", "p")),
              usersAnswer("\n\t{\n\t\t\"id\" : 1,\n\t\t\"login\" : \"operator\"\n\t}"));
    // A well-formed token that no session holds is refused.
    EXPECT_EQ(getMode("getAccount", "0123456789abcdef0123456789abcdef"), unauthorizedAnswer());
}

// A change that cannot reach the file is refused and undone: a restart would
// otherwise bring the old password back.
TEST_F(WebAccountsTest, ChangesThatCannotBeStoredAreRefusedAndUndone) {
    // Mounting needs privileges, so the test is skipped where it is not allowed.
    if (!mountSmallDisk(usersDir())) {
        GTEST_SKIP() << "no small file system can be mounted here";
    }
    startServer();
    std::string token = login();
    ASSERT_EQ(postMode("setUser", "data%5Blogin%5D=operator&data%5Bpassword%5D=old", token),
              usersAnswer(kTwoUsers));
    const std::string stored = svtest::readFile(usersFile());
    // From here on, every write to the users directory fails for lack of space.
    fillSmallDisk();
    // The answer carries the system's own text for the lack of space.
    const std::string notStored =
        internalError("Users file " + usersFile() + " could not be written: No space left on device");
    // A password change, an addition and a removal each fail in the same way.
    EXPECT_EQ(postMode("setUser", "data%5Bid%5D=1&data%5Blogin%5D=operator&data%5Bpassword%5D=new", token),
              notStored);
    EXPECT_EQ(postMode("setUser", "data%5Blogin%5D=third&data%5Bpassword%5D=x", token), notStored);
    EXPECT_EQ(postMode("removeUser", "data%5Bid%5D=1", token), notStored);
    // Each of the three refusals logs one write error.
    EXPECT_EQ(_log.count("Write config error"), 3u);
    // Memory is as the file is: the old password, two accounts.
    EXPECT_EQ(svtest::readFile(usersFile()), stored);
    EXPECT_EQ(getMode("getUsers", token), usersAnswer(kTwoUsers));
    EXPECT_EQ(request(post("/", "data%5Buser%5D=operator&data%5Bpassword%5D=new")),
              jsonAnswer(200, envelopeText(401, "Log in failed!", false)));
    // The old password, still on disk, is also the one in memory.
    EXPECT_FALSE(login("operator", "old").empty());
    freeSmallDisk();
    // Once space is free, the same change is stored as usual.
    EXPECT_EQ(postMode("setUser", "data%5Bid%5D=1&data%5Blogin%5D=operator&data%5Bpassword%5D=new", token),
              usersAnswer(kTwoUsers));
    EXPECT_EQ(svtest::readFile(usersFile()),
              "[" + account(0, "admin", "plumo") + "," + account(1, "operator", "new") + "]\n");
}

// The file's JSON writer would rewrite a malformed sequence: such a field is refused.
TEST_F(WebAccountsTest, InvalidUtf8IsRefusedNamingTheField) {
    startServer();
    std::string token = login();
    const struct {
        const char* fields;
        const char* field;
    } cases[] = {
        {"data%5Blogin%5D=op%C3&data%5Bpassword%5D=p", "data[login]"},
        {"data%5Blogin%5D=op%ED%A0%80&data%5Bpassword%5D=p", "data[login]"},  // a surrogate
        {"data%5Blogin%5D=op%C0%AF&data%5Bpassword%5D=p", "data[login]"},     // overlong "/"
        {"data%5Blogin%5D=op&data%5Bpassword%5D=p%FF", "data[password]"},
        {"data%5Bid%5D=0&data%5Blogin%5D=admin&data%5Bpassword%5D=%F4%90%80%80", "data[password]"},
    };
    // Every refusal is a server error naming the field, and the loop checks each case separately.
    for (const auto& c : cases) {
        EXPECT_EQ(postMode("setUser", c.fields, token),
                  internalError(std::string("Invalid UTF-8 in \"") + c.field + "\""))
            << c.fields;
    }
    // No case added an account or changed a password.
    EXPECT_EQ(svtest::readFile(usersFile()), "[" + account(0, "admin", "plumo") + "]\n");
    // Well-formed text of any script is taken.
    EXPECT_EQ(postMode("setUser", "data%5Blogin%5D=%C3%A9%F0%9F%98%80&data%5Bpassword%5D=p%C3%A9", token)
                  .compare(0, 15, "HTTP/1.1 200 OK"),
              0);
    // The login sends the same percent-encoded bytes, which decode to the stored login and
    // password.
    EXPECT_FALSE(login("%C3%A9%F0%9F%98%80", "p%C3%A9").empty());
}

TEST_F(WebAccountsTest, RepeatedFailedLoginsRefuseTheAddress) {
    // A 3 s window keeps the test's waiting short. It must be set before startServer, which hands
    // _apiLimits to WebApi.
    _apiLimits.loginFailureWindow = std::chrono::seconds(3);
    startServer();
    // Each attempt opens its own connection bound to the given source address, so the server sees
    // distinct clients within the loopback range.
    auto attempt = [this](const char* from, const std::string& user, const std::string& password) {
        Connection connection(_port, from);
        connection.send(post("/", "data%5Buser%5D=" + user + "&data%5Bpassword%5D=" + password));
        return connection.readAnswer();
    };
    const std::string failed = jsonAnswer(200, envelopeText(401, "Log in failed!", false));
    // Five wrong passwords from one address are each answered as ordinary failures.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(attempt("127.0.0.1", "admin", "guess" + std::to_string(i)), failed);
    }
    // The sixth is refused unchecked, even with the right password, and told how long it waits;
    // another address logs in meanwhile.
    auto refusal = [](int seconds) {
        return jsonAnswer(200, envelopeText(429,
                                            "Too many failed logins from this address: try again in " +
                                                std::to_string(seconds) + " s",
                                            false));
    };
    // The sixth attempt is refused even though its password is right.
    std::string answer = attempt("127.0.0.1", "admin", "plumo");
    std::smatch left;
    ASSERT_TRUE(std::regex_search(answer, left, std::regex("try again in ([0-9]+) s"))) << answer;
    const int seconds = std::stoi(left[1]);
    // With a 3 s window and some time already spent, the wait told is between 1 and 3 seconds.
    EXPECT_TRUE(seconds >= 1 && seconds <= 3) << answer;
    // Apart from the number of seconds, the answer must match exactly.
    EXPECT_EQ(answer, refusal(seconds));
    EXPECT_NE(attempt("127.0.0.2", "admin", "plumo").find("Logged in"), std::string::npos);
    // The refused sixth attempt does not count as a failure: five failure lines, and one refusal
    // line below.
    EXPECT_EQ(_log.count("Failed login as \"admin\" from 127.0.0.1"), 5u);
    EXPECT_EQ(_log.count("Login as \"admin\" from 127.0.0.1 refused: too many failed logins, " +
                         std::to_string(seconds) + " s left"),
              1u);
    // Asking again and again does not extend the lock: it ends a window after the last failure.
    const auto lastFailure = std::chrono::steady_clock::now();
    std::string last;
    // The test polls with the right password. If a refusal extended the lock, polling could not
    // get through.
    ASSERT_TRUE(svtest::waitUntil([&] {
        last = attempt("127.0.0.1", "admin", "plumo");
        return last.find("Logged in") != std::string::npos;
    })) << last;
    // Success arrives within the window plus 2 s of slack.
    EXPECT_LT(std::chrono::steady_clock::now() - lastFailure,
              std::chrono::seconds(3) + std::chrono::seconds(2));
    // A login name cannot forge a line; passwords never reach the log.
    EXPECT_EQ(attempt("127.0.0.3", "x%22%0A%5C", "guess"), failed);
    EXPECT_EQ(_log.count("Failed login as \"x\\x22\\x0a\\x5c\" from 127.0.0.3"), 1u);
    // "guess" occurs only in passwords, so it must be absent from every message.
    for (const auto& line : _log.messages()) {
        EXPECT_EQ(line.find("guess"), std::string::npos) << line;
    }
}

// Logins and account changes each leave one line naming the account and the
// client's address, never a password or a token.
TEST_F(WebAccountsTest, LoginsAndAccountChangesAreLoggedWithWhoAndWhere) {
    startServer();
    // Sends one POST from the chosen address, with the session cookie when a token is given.
    auto from = [this](const char* address, const std::string& body, const std::string& token) {
        Connection connection(_port, address);
        connection.send(post("/", body, token.empty() ? "" : "token=" + token));
        return connection.readAnswer();
    };
    // Takes the 32-hex-digit token from a login answer's Set-Cookie. Any other answer yields an
    // empty string.
    auto tokenOf = [](const std::string& answer) {
        std::smatch match;
        return std::regex_search(answer, match, std::regex("token=([0-9a-f]{32})")) ? match[1].str() : "";
    };
    // The login is made directly, not through login(), so its address is the one chosen here.
    const std::string admin = tokenOf(from("127.0.0.1", "data%5Buser%5D=admin&data%5Bpassword%5D=plumo", ""));
    from("127.0.0.1", "mode=setUser&data%5Blogin%5D=operator&data%5Bpassword%5D=first-secret", admin);
    const std::string op =
        tokenOf(from("127.0.0.2", "data%5Buser%5D=operator&data%5Bpassword%5D=first-secret", ""));
    // Operator changes its own password from its own address.
    from("127.0.0.2", "mode=setUser&data%5Bid%5D=1&data%5Blogin%5D=operator&data%5Bpassword%5D=second-secret",
         op);
    from("127.0.0.1", "mode=removeUser&data%5Bid%5D=1", admin);
    from("127.0.0.1", "mode=removeUser&data%5Bid%5D=1", admin);  // gone already: no change, no line
    ASSERT_FALSE(admin.empty());
    ASSERT_FALSE(op.empty());
    std::vector<std::string> audit;
    for (const auto& line : _log.messages()) {
        // Audit lines are the ones naming a loopback client address.
        if (line.find(" from 127.0.0.") != std::string::npos) {
            audit.push_back(line);
        }
        // Neither password nor either token may appear in any message.
        for (const std::string& secret :
             {std::string("first-secret"), std::string("second-secret"), admin, op}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    // Exactly five audit lines, in request order. The repeated removal adds none.
    EXPECT_EQ(audit, (std::vector<std::string>{
                         "Login as \"admin\" from 127.0.0.1",
                         "Account \"operator\" (id 1) added by \"admin\" from 127.0.0.1",
                         "Login as \"operator\" from 127.0.0.2",
                         "Password of account \"operator\" (id 1) changed by \"operator\" from 127.0.0.2",
                         "Account \"operator\" (id 1) removed by \"admin\" from 127.0.0.1",
                     }));
}

TEST(LoginThrottleTest, FailuresWithinTheWindowRefuseUntilAWindowAfterTheLast) {
    LoginThrottle::Clock::time_point now;
    // Five failures within 60 s lock an address. The clock lambda returns `now`, so the test sets
    // time explicitly.
    LoginThrottle throttle(5, std::chrono::seconds(60), [&now] { return now; });
    // Records one failure for the address at each given second.
    auto failAt = [&](const std::string& address, std::initializer_list<int> seconds) {
        for (int second : seconds) {
            now = LoginThrottle::Clock::time_point(std::chrono::seconds(second));
            throttle.recordFailure(address);
        }
    };
    // Sets the time and returns the remaining refusal in whole seconds, 0 when the address may
    // try.
    auto refusedAt = [&](const std::string& address, int second) {
        now = LoginThrottle::Clock::time_point(std::chrono::seconds(second));
        return std::chrono::duration_cast<std::chrono::seconds>(throttle.refusedFor(address)).count();
    };
    // Five failures spread over more than the window are not enough.
    failAt("spread", {0, 20, 40, 60, 80});
    EXPECT_EQ(refusedAt("spread", 81), 0);
    // Five within it are, until a window after the last; asking meanwhile changes nothing.
    failAt("a", {0, 15, 30, 45, 60});
    EXPECT_EQ(refusedAt("b", 61), 0);
    // At 61 the remaining time is 120 - 61 = 59 s. At 100 it is 20 s, and at 119 it is 1 s.
    EXPECT_EQ(refusedAt("a", 61), 59);
    EXPECT_EQ(refusedAt("a", 100), 20);
    EXPECT_EQ(refusedAt("a", 119), 1);
    EXPECT_EQ(refusedAt("a", 120), 0);
    // After that the count starts again.
    failAt("a", {121});
    EXPECT_EQ(refusedAt("a", 122), 0);
    // A success clears the address.
    failAt("c", {0, 1, 2, 3});
    throttle.recordSuccess("c");
    failAt("c", {4});
    // Without the success in between, failures at 0 to 4 would make five within the window and
    // lock the address.
    EXPECT_EQ(refusedAt("c", 5), 0);
}

}  // namespace
