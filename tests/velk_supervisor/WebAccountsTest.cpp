// Accounts through the API: the file on first start, invalid files, setUser and
// removeUser with the change on disk at once.
#include <qarn/QarnJson.h>
#include <sys/stat.h>

#include "WebApiFixture.h"

using namespace webtest;

namespace {

class WebAccountsTest : public WebApiFixture {
protected:
    std::string usersFile() const { return usersDir() + "users.json"; }
    static std::string account(int id, const std::string& login, const std::string& password) {
        return "{\"id\":" + std::to_string(id) + ",\"login\":\"" + login + "\",\"password\":\"" +
               calcMd5String(password) + "\"}";
    }
    std::string usersAnswer(const std::string& list) {
        return jsonAnswer(200,
                          "{\n\t\"code\" : 200,\n\t\"response\" : " + list + ",\n\t\"success\" : true\n}");
    }
};

const char* const kTwoUsers =
    "\n\t[\n\t\t{\n\t\t\t\"id\" : 0,\n\t\t\t\"login\" : \"admin\"\n\t\t},\n\t\t{\n\t\t\t\"id\" : 1,\n\t\t\t"
    "\"login\" : \"operator\"\n\t\t}\n\t]";
const char* const kOneUser = "\n\t[\n\t\t{\n\t\t\t\"id\" : 0,\n\t\t\t\"login\" : \"admin\"\n\t\t}\n\t]";

TEST_F(WebAccountsTest, FirstStartWritesTheDefaultAccountPrivately) {
    startServer();
    EXPECT_EQ(svtest::readFile(usersFile()), "[" + account(0, "admin", "plumo") + "]\n");
    struct stat st;
    ASSERT_EQ(stat(usersFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(login().empty());
    // Digests never reach the log.
    for (const auto& line : _log.messages()) {
        EXPECT_EQ(line.find(calcMd5String("plumo")), std::string::npos) << line;
    }
    EXPECT_EQ(_log.count("id: 0 login: admin"), 1u);
}

TEST_F(WebAccountsTest, DefaultPasswordComesFromTheSetting) {
    Security security(usersDir(), "s3cret");
    EXPECT_TRUE(security.authUser("admin", "s3cret"));
    EXPECT_FALSE(security.authUser("admin", "plumo"));
}

TEST_F(WebAccountsTest, InvalidFileFallsBackToTheDefaultAndIsRewritten) {
    svtest::writeFile(usersFile(), "[" + account(0, "root", "x") + ", {\"id\": 1, \"login\": \"b\"}]");
    startServer();
    EXPECT_EQ(_log.count("Object contains no password"), 1u);
    EXPECT_EQ(svtest::readFile(usersFile()), "[" + account(0, "admin", "plumo") + "]\n");
    std::string answer = request(post("/", "data%5Buser%5D=root&data%5Bpassword%5D=x"));
    EXPECT_EQ(answer, jsonAnswer(200, envelopeText(401, "Log in failed!", false)));
}

TEST_F(WebAccountsTest, SetAndRemoveUsersAreOnDiskAtOnce) {
    startServer();
    std::string token = login();
    // Missing id: a new account under the smallest free id.
    EXPECT_EQ(postMode("setUser", "data%5Blogin%5D=operator&data%5Bpassword%5D=p%40ss", token),
              usersAnswer(kTwoUsers));
    EXPECT_EQ(svtest::readFile(usersFile()),
              "[" + account(0, "admin", "plumo") + "," + account(1, "operator", "p@ss") + "]\n");
    EXPECT_FALSE(login("operator", "p%40ss").empty());
    // Empty password: nothing created, same list.
    EXPECT_EQ(postMode("setUser", "data%5Blogin%5D=third&data%5Bpassword%5D=", token),
              usersAnswer(kTwoUsers));
    // Another login under id 0 changes nothing; the right login changes the password.
    EXPECT_EQ(postMode("setUser", "data%5Bid%5D=0&data%5Blogin%5D=root&data%5Bpassword%5D=n", token),
              usersAnswer(kTwoUsers));
    EXPECT_EQ(postMode("setUser", "data%5Bid%5D=+0&data%5Blogin%5D=admin&data%5Bpassword%5D=new", token),
              usersAnswer(kTwoUsers));
    EXPECT_EQ(svtest::readFile(usersFile()),
              "[" + account(0, "admin", "new") + "," + account(1, "operator", "p@ss") + "]\n");
    // The session of the changed account stays valid.
    EXPECT_EQ(getMode("getUsers", token), usersAnswer(kTwoUsers));

    std::string falseAnswer =
        jsonAnswer(200, "{\n\t\"code\" : 200,\n\t\"response\" : false,\n\t\"success\" : true\n}");
    std::string trueAnswer =
        jsonAnswer(200, "{\n\t\"code\" : 200,\n\t\"response\" : true,\n\t\"success\" : true\n}");
    EXPECT_EQ(postMode("removeUser", "data%5Bid%5D=abc", token), falseAnswer);
    EXPECT_EQ(postMode("removeUser", "data%5Bid%5D=7", token), falseAnswer);
    EXPECT_EQ(postMode("removeUser", "data%5Bid%5D=1", token), trueAnswer);
    EXPECT_EQ(svtest::readFile(usersFile()), "[" + account(0, "admin", "new") + "]\n");
    EXPECT_EQ(postMode("removeUser", "data%5Bid%5D=0", token), falseAnswer);
    EXPECT_EQ(getMode("getUsers", token), usersAnswer(kOneUser));
}

}  // namespace
