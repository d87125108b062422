/*
 * Tests the NSUtils helpers. ltrim, rtrim and trim strip standard whitespace from the left, right
 * or both ends, and trim also edits its argument in place. from_string<T> parses the leading value
 * the way stream extraction does.
 */
#include <gtest/gtest.h>
#include <qarn/NSUtils.h>

namespace {

TEST(NSUtilsTest, TrimRemovesWhiteSpace) {
    struct Case {
        const char* in;
        const char* left;
        const char* right;
        const char* both;
    } cases[] = {
        {"", "", "", ""},
        {" \t\r\n\v\f", "", "", ""},
        {"abc", "abc", "abc", "abc"},
        {"  a b \n", "a b \n", "  a b", "a b"},
        {"\tx", "x", "\tx", "x"},
    };
    for (const Case& c : cases) {
        std::string l = c.in, r = c.in, b = c.in;
        EXPECT_EQ(c.left, NSUtils::ltrim(l));
        EXPECT_EQ(c.right, NSUtils::rtrim(r));
        EXPECT_EQ(c.both, NSUtils::trim(b));
        EXPECT_EQ(c.both, b);  // in place
    }
}

TEST(NSUtilsTest, FromStringReadsLikeAStream) {
    // Leading spaces are skipped and reading stops at the first character that cannot belong to
    // the number.
    EXPECT_EQ(42, NSUtils::from_string<int>(" 42abc"));
    EXPECT_EQ(-7, NSUtils::from_string<int>("-7"));
    // Input that cannot be parsed, or is empty, yields a value-initialised 0.
    EXPECT_EQ(0, NSUtils::from_string<int>("abc"));
    EXPECT_EQ(0, NSUtils::from_string<int>(""));
    EXPECT_EQ(2048u, NSUtils::from_string<uint64_t>("2048"));
    EXPECT_EQ(10000000000ull, NSUtils::from_string<uint64_t>("10000000000"));
    EXPECT_DOUBLE_EQ(2.5, NSUtils::from_string<double>("2.5x"));
    // A std::string target reads only the first whitespace-delimited word.
    EXPECT_EQ("hello", NSUtils::from_string<std::string>("  hello world"));
}

}  // namespace
