// Shell, MD5, number and regex helpers, and the form and cookie lookups.
#include <gtest/gtest.h>
#include <regex.h>

#include <cstdio>

#include <ios>
#include <set>
#include <sstream>

#include "helpers/CompactJson.h"
#include "helpers/NSRegExp.h"
#include "helpers/NSUtilsFromString.h"
#include "helpers/Utils.h"
#include "process/InstanceNames.h"
#include "web/RequestFields.h"

namespace {

// Names become the last element of a bus name, which libdbus checks by aborting.
TEST(HelpersTest, InstanceNamesUsableInABusName) {
    // The cases sit on each edge. A leading "_" or "-" passes but a leading digit does not, 200
    // characters pass but 201 fail, and dots, spaces, slashes and a two-byte UTF-8 letter are
    // refused.
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"tv1", true},
        {"a", true},
        {"Tv_1-b", true},
        {"_x", true},
        {"-x", true},
        {std::string(200, 'a'), true},
        {"", false},
        {"1", false},
        {"1tv", false},
        {"tv.1", false},
        {"tv 1", false},
        {"a/b", false},
        {"..", false},
        {"t\xc3\xa9", false},
        {std::string(201, 'a'), false},
        {std::string(300, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidInstanceName(c.name), c.valid) << c.name;
    }
}

TEST(HelpersTest, InstanceNameProblemsNameTheElement) {
    Json::Value list;
    std::istringstream in(R"([{"velk_name_id": "a"}, {"velk_name_id": "tv 1"}, {"velk_name_id": "a"},
        {"velk_name_id": {"x": 1}}, null, {"velk_config": {}}, 7, {"velk_name_id": 12}])");
    in >> list;
    const std::string rule = ": 1 to 200 ASCII letters, digits, \"_\" or \"-\", not starting with a digit";
    // expected[i] is the message for element i, and elements are numbered from 1 in the message.
    // An empty message means the name was accepted and added to seen, so the second "a" is a
    // duplicate. The number 12 is read as text and fails the leading-digit rule. An object in
    // place of the name, or an object lacking the key, is "without a readable" name, while null
    // and the bare number 7 are "without" one.
    const std::string expected[] = {
        "",
        "Invalid instance name \"tv 1\" (element 2)" + rule,
        "Duplicate instance name \"a\" (element 3)",
        "Instance without a readable \"velk_name_id\" (element 4)",
        "Instance without \"velk_name_id\" (element 5)",
        "Instance without a readable \"velk_name_id\" (element 6)",
        "Instance without \"velk_name_id\" (element 7)",
        "Invalid instance name \"12\" (element 8)" + rule,
    };
    std::set<std::string> seen;
    for (unsigned i = 0; i < list.size(); ++i) {
        std::string name;
        // seen carries accepted names from one call to the next, so the calls must go in element
        // order.
        EXPECT_EQ(instanceNameProblem(list[i], i, seen, name), expected[i]) << i;
    }
}

// The reader throws for a document nested deeper than its limit; that is a
// syntax error like any other for the files and requests read through it.
TEST(HelpersTest, ParseJsonReportsTooDeepAsAnError) {
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::Value value;
    std::istringstream deep(std::string(1001, '[') + std::string(1001, ']'));
    // parseJson turns the reader's exception into a false result, with the exception's message in
    // errors.
    EXPECT_FALSE(Utils::parseJson(builder, deep, value, errors));
    EXPECT_EQ(errors, "Exceeded stackLimit in readValue().");
    std::istringstream fine(std::string(900, '[') + std::string(900, ']'));
    // 900 levels still parse, so the depth limit lies between 900 and 1001.
    EXPECT_TRUE(Utils::parseJson(builder, fine, value, errors));
}

TEST(HelpersTest, Md5MatchesTheRfcVectors) {
    EXPECT_EQ(Utils::calcMd5String(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Utils::calcMd5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Utils::calcMd5String("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

// The writer is kept per thread: each value comes out whole and alone, comments dropped.
TEST(HelpersTest, CompactJsonIsOneLineWithoutComments) {
    Json::Value v(Json::objectValue);
    v["b"]["c"] = "x";
    v["a"].append(1);
    v["a"].append(Json::Value());
    // The comment attached to v["a"] must not appear, keys come out sorted as a, b, r, and 0.5
    // prints exactly.
    v["a"].setComment(std::string("// dropped"), Json::commentBefore);
    v["r"] = 0.5;
    EXPECT_EQ("{\"a\":[1,null],\"b\":{\"c\":\"x\"},\"r\":0.5}\n", qarnToCompactString(v));
    EXPECT_EQ("[]\n", qarnToCompactString(Json::Value(Json::arrayValue)));
    // Repeating the first call after the empty array shows the per-thread writer carries nothing
    // over between values.
    EXPECT_EQ("{\"a\":[1,null],\"b\":{\"c\":\"x\"},\"r\":0.5}\n", qarnToCompactString(v));
}

// A static object's destructor at exit (a store saving its file) runs after the thread's own objects.
TEST(HelpersTest, CompactJsonFromStaticDestructorsAtExit) {
    // EXPECT_EXIT runs the block in a child process. The first call sets up this thread's writer
    // before atExit is constructed. exit(0) then destroys the thread's objects before atExit, and
    // the test passes only if the later call in ~AtExit still gives "[]\n" and prints the marker
    // matched on stderr.
    EXPECT_EXIT(
        {
            struct AtExit {
                ~AtExit() {
                    if (qarnToCompactString(Json::Value(Json::arrayValue)) == "[]\n")
                        fputs("compact still works", stderr);
                }
            };
            qarnToCompactString(Json::Value());
            static AtExit atExit;
            exit(0);
        },
        ::testing::ExitedWithCode(0), "compact still works");
}

TEST(HelpersTest, ShellCommandOnlyFailsWithoutAShell) {
    EXPECT_TRUE(Utils::executeShellCommand("true"));
    // A command that exits with status 3 still counts as true, so the result tells only whether a
    // shell ran the command.
    EXPECT_TRUE(Utils::executeShellCommand("exit 3"));
}

TEST(HelpersTest, FromStringReadsADecimalPrefix) {
    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {{" 42abc", true, 42}, {"-7", true, -7}, {"+3", true, 3},
                 {"abc", false, 0},    {"", false, 0},   {"99999999999", false, 0}};
    for (const auto& c : cases) {
        int value = -100;
        EXPECT_EQ(NSUtils::from_string(value, c.text, std::dec), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(HelpersTest, RegExpGroupsAndErrors) {
    NSRegExp identity("[a-zA-Z0-9]{0,64}", REG_EXTENDED);
    std::vector<std::string> groups;
    // {0,64} can match zero characters, so "--" matches at its start with an empty whole match.
    EXPECT_TRUE(identity.match("--", groups));  // an empty match counts
    EXPECT_EQ(groups, std::vector<std::string>{""});
    NSRegExp pairs("([a-z]+)=([0-9]+)?", REG_EXTENDED);
    EXPECT_TRUE(pairs.match("x: key=", groups));
    // groups holds the whole match, then each subgroup in order, and an optional group that took
    // no part is an empty string.
    EXPECT_EQ(groups, (std::vector<std::string>{"key=", "key", ""}));
    EXPECT_FALSE(pairs.match("KEY", groups));
    NSRegExp bad("(", REG_EXTENDED);
    EXPECT_FALSE(bad.isValid());
    // The unbalanced "(" fails to compile, and match on the invalid expression returns false.
    EXPECT_FALSE(bad.match("x", groups));
}

TEST(HelpersTest, FormVariableLookup) {
    using RequestFields::getHttpVar;
    const struct {
        const char* encoded;
        const char* name;
        // size is the output buffer size, terminator included, so "abcd" needs at least 5.
        size_t size;
        const char* value;
    } cases[] = {
        {"mode=save&data=1", "mode", 256, "save"},
        {"MODE=save", "mode", 256, "save"},
        {"xmode=a&mode=b", "mode", 256, "b"},  // only at the start or after '&'
        {"mode=a&mode=b", "mode", 256, "a"},   // first match
        {"mode&mode=b", "mode", 256, "b"},     // '=' required
        {"data%5Buser%5D=a+b%21", "data%5Buser%5D", 256, "a b!"},
        {"data%5buser%5d=x", "data%5Buser%5D", 256, "x"},
        {"mode=%4", "mode", 256, ""},  // bad escape
        {"mode=%zz", "mode", 256, ""},
        {"mode=", "mode", 256, ""},
        {"mode=abcd", "mode", 4, ""},  // does not fit with its terminator
        {"mode=abcd", "mode", 5, "abcd"},
        {"mode", "mode", 256, ""},
    };
    for (const auto& c : cases) {
        // Names compare without regard to letter case, which is why "MODE" and the lower-case
        // escapes "%5b" match. In the value, "+" becomes a space and %XX escapes are decoded.
        EXPECT_EQ(getHttpVar(c.encoded, c.name, c.size), c.value) << c.encoded;
    }
}

TEST(HelpersTest, CookieLookupByExactName) {
    using RequestFields::findCookie;
    // Only whole cookie names match, so "mytoken" never answers for "token". An empty value and a
    // name without "=" both give an empty string.
    EXPECT_EQ(findCookie("token=abc", "token"), "abc");
    EXPECT_EQ(findCookie("a=1; token=abc; b=2", "token"), "abc");
    EXPECT_EQ(findCookie("mytoken=x; token=abc", "token"), "abc");
    EXPECT_EQ(findCookie("mytoken=x", "token"), "");
    EXPECT_EQ(findCookie("token=", "token"), "");
    EXPECT_EQ(findCookie(";;token", "token"), "");
}

}  // namespace
