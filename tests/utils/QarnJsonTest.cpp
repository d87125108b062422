/*
 * Tests the MD5 helpers and the JSON helpers qarnToString, qarnToJson and qarnGetMd5String. MD5
 * results are checked against fixed digests and against the system md5sum tool run on the same
 * bytes written to a temporary directory, both in one call and fed in chunks through md5_init,
 * md5_append and md5_finish. The JSON tests pin the writer's exact text, the reader's handling of
 * comments, duplicate keys and bad input, error messages identical to operator>>'s, parses that
 * leave no state behind across calls and threads, and helpers that still work from static
 * destructors at exit.
 */
#include <gtest/gtest.h>
#include <qarn/QarnJson.h>
#include <qarn/md5.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/TestDir.h"

namespace {

// The digest of the file's bytes as the system's md5sum computes it.
std::string md5sumOf(const TestDir& dir, const std::string& bytes) {
    // md5sum prints the 32 hex digits first, followed by the file name, so substr keeps just the
    // digest.
    std::string path = dir.write("data", bytes);
    std::string cmd = "md5sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[128] = "";
    // On failure `line` stays empty, an empty string comes back, and the caller's comparison fails
    // as well.
    if (p == nullptr || fgets(line, sizeof(line), p) == nullptr) {
        ADD_FAILURE() << "md5sum did not run";
    }
    if (p != nullptr) {
        pclose(p);
    }
    return std::string(line).substr(0, 32);
}

// Feeds the data `chunk` bytes at a time, with a shorter last chunk: 65 bytes in chunks of 64
// gives appends of 64 and 1. Returns the 16-byte digest as 32 lowercase hex digits.
std::string md5InChunks(const std::string& data, size_t chunk) {
    md5_state_t state;
    md5_byte_t digest[16];
    md5_init(&state);
    for (size_t at = 0; at < data.size(); at += chunk) {
        size_t n = std::min(chunk, data.size() - at);
        md5_append(&state, reinterpret_cast<const md5_byte_t*>(data.data() + at), n);
    }
    md5_finish(&state, digest);
    char text[33];
    for (int i = 0; i < 16; ++i) {
        // Each byte writes two digits and a terminator; the last write puts the NUL at text[32],
        // which ends the string.
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    }
    return text;
}

TEST(Md5Test, Rfc1321TestSuite) {
    struct Case {
        const char* in;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.digest, calcMd5String(c.in)) << '"' << c.in << '"';
    }
    // A million bytes cross many full 64-byte blocks.
    EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", calcMd5String(std::string(1000000, 'a')));
}

TEST(Md5Test, PaddingBoundariesAndChunkingAgreeWithMd5sum) {
    TestDir dir;
    // With 55 bytes, the padding byte and the 8-byte length still fit in the last 64-byte block,
    // but with 56 they do not. 63 to 65, 119, 120 and 128 sit at block edges in the same way.
    for (size_t length : {55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
        std::string data;
        for (size_t i = 0; i < length; ++i) {
            // The byte value depends on the length too, so each length hashes different data.
            data += static_cast<char>((i * 7 + length) & 0xff);
        }
        std::string expected = md5sumOf(dir, data);
        EXPECT_EQ(expected, calcMd5String(data)) << length;
        // Chunk sizes of 1, 3, 63, 64 and 65 leave partial buffers, or land exactly on block
        // edges, in the incremental state.
        for (size_t chunk : {1, 3, 63, 64, 65}) {
            EXPECT_EQ(expected, md5InChunks(data, chunk)) << length << " in chunks of " << chunk;
        }
    }
}

TEST(QarnJsonTest, WritesTheDefaultStreamForm) {
    Json::Value v(Json::objectValue);
    v["b"] = 1;
    v["a"] = "x";
    // Keys come out sorted and tab-indented, with " : " between a key and its value and no newline
    // at the end.
    EXPECT_EQ("{\n\t\"a\" : \"x\",\n\t\"b\" : 1\n}", qarnToString(v));

    Json::Value nested(Json::objectValue);
    nested["list"].append(1);
    nested["list"].append(true);
    nested["obj"]["k"] = Json::Value();
    nested["real"] = 0.1;
    nested["empty"] = Json::Value(Json::arrayValue);
    nested["u64"] = Json::UInt64(18446744073709551615ull);
    // Non-empty arrays and objects under a key start on the line after it, while an empty array
    // stays inline as []. 0.1 is written with 17 significant digits, and the largest UInt64 is
    // written in full.
    EXPECT_EQ(
        "{\n"
        "\t\"empty\" : [],\n"
        "\t\"list\" : \n"
        "\t[\n"
        "\t\t1,\n"
        "\t\ttrue\n"
        "\t],\n"
        "\t\"obj\" : \n"
        "\t{\n"
        "\t\t\"k\" : null\n"
        "\t},\n"
        "\t\"real\" : 0.10000000000000001,\n"
        "\t\"u64\" : 18446744073709551615\n"
        "}",
        qarnToString(nested));
    EXPECT_EQ("null", qarnToString(Json::Value()));
    EXPECT_EQ("\"caf\\u00e9\"", qarnToString(Json::Value("caf\xc3\xa9")));
}

TEST(QarnJsonTest, CommentsSurviveReadAndWrite) {
    const std::string text =
        "// the instances\n"
        "{\n"
        "\t\"b\" : 2, // second\n"
        "\t/* first */\n"
        "\t\"a\" : 1\n"
        "}";
    Json::Value v = qarnToJson(text);
    // Each comment stays with its value, even though sorting moves the members: the one before the
    // document, the one before a member, and the one after a value.
    EXPECT_EQ(
        "// the instances\n"
        "{\n"
        "\t/* first */\n"
        "\t\"a\" : 1,\n"
        "\t\"b\" : 2 // second\n"
        "}",
        qarnToString(v));
}

TEST(QarnJsonTest, ReadsLikeTheDefaultReader) {
    // A duplicate key keeps its last value, and text after the document is ignored.
    Json::Value v = qarnToJson("{\"k\": 1, \"k\": 2} trailing text");
    EXPECT_EQ(2, v["k"].asInt());
    EXPECT_EQ(1u, v.size());
    EXPECT_EQ(Json::Value(), qarnToJson("null"));
    // Malformed or empty input throws Json::RuntimeError rather than giving null.
    EXPECT_THROW(qarnToJson("{\"k\": }"), Json::RuntimeError);
    EXPECT_THROW(qarnToJson(""), Json::RuntimeError);

    Json::Value round(Json::objectValue);
    round["x"]["y"].append(1.5);
    round["z"] = -3;
    // Writing and then reading gives back an equal value.
    EXPECT_EQ(round, qarnToJson(qarnToString(round)));
}

// The reader and writer are kept per thread: a parse that failed, or a document with comments, must
// leave nothing behind for the next one, and failures carry operator>>'s own message.
TEST(QarnJsonTest, EachParseStartsAfresh) {
    const auto streamError = [](const std::string& text) {
        std::istringstream in(text);
        Json::Value v;
        try {
            in >> v;
        } catch (const Json::RuntimeError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    const auto helperError = [](const std::string& text) {
        try {
            qarnToJson(text);
        } catch (const Json::RuntimeError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // Deeply nested input: both paths must give the same result, error or not.
    const std::string tooDeep = std::string(2000, '[') + std::string(2000, ']');
    for (const std::string& bad : {std::string("{\"k\": }"), std::string("[1, 2"), tooDeep}) {
        EXPECT_EQ(streamError(bad), helperError(bad));
        // A good parse right after each failure must still succeed.
        EXPECT_EQ(3, qarnToJson("{\"k\": 3}")["k"].asInt());
    }

    // After a document with comments, the next write must carry none of them.
    qarnToJson("// comment\n{\"a\" : 1 /* here */}");
    EXPECT_EQ("{\n\t\"a\" : 1\n}", qarnToString(qarnToJson("{\"a\":1}")));

    std::string fromThread;
    // A fresh thread gets its own helpers, which must produce the same text.
    std::thread([&] { fromThread = qarnToString(qarnToJson("[true]")); }).join();
    EXPECT_EQ(qarnToString(qarnToJson("[true]")), fromThread);
}

// A static object's destructor at exit runs after the thread's own objects are gone.
TEST(QarnJsonTest, HelpersWorkFromStaticDestructorsAtExit) {
    EXPECT_EXIT(
        {
            struct AtExit {
                ~AtExit() {
                    // Runs during exit, after the first call below has set up the helpers. The
                    // line is printed only when the output is still exact, and EXPECT_EXIT looks
                    // for it on stderr.
                    if (qarnToString(qarnToJson("{\"a\":1}")) == "{\n\t\"a\" : 1\n}")
                        fputs("helpers still work", stderr);
                }
            };
            qarnToString(qarnToJson("{}"));
            static AtExit atExit;
            exit(0);
        },
        ::testing::ExitedWithCode(0), "helpers still work");
}

TEST(QarnJsonTest, Md5OfTheWrittenText) {
    TestDir dir;
    Json::Value v(Json::arrayValue);
    v[0]["velk_name_id"] = "one";
    v[0]["velk_config"]["bitrate"] = 4000000;
    v[1] = 0.5;
    // The digest is taken over exactly the bytes that qarnToString writes.
    EXPECT_EQ(md5sumOf(dir, qarnToString(v)), qarnGetMd5String(v));
    // null is hashed too
    EXPECT_EQ(calcMd5String("null"), qarnGetMd5String(Json::Value()));
    EXPECT_EQ("37a6259cc0c1dae299a7866489dff0bd", qarnGetMd5String(Json::Value()));
}

}  // namespace
