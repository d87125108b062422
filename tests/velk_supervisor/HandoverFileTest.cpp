// The files of a hand-over to a new program image: the state file (whole
// bytes, written atomically, read once, refused when damaged or of another
// version) and the run file the command line's request watches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SupervisorTestKit.h"
#include "handover/HandoverFile.h"
#include "handover/RunFile.h"

using namespace svtest;

TEST(HandoverFileTest, WrittenWholeAndReadOnce) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    Json::Value body(Json::objectValue);
    body["instances"] = Json::Value(Json::arrayValue);
    body["sessions"][0]["data"] = Json::Value();
    body["sessions"][0]["time"] = 1;
    body["sessions"][0]["token"] = "ab";
    body["config_hash"] = "0123";
    const std::string text =
        "{\"config_hash\":\"0123\",\"format\":\"velk_supervisor hand-over\",\"instances\":[],"
        "\"sessions\":[{\"data\":null,\"time\":1,\"token\":\"ab\"}],\"version\":1}\n";
    // toText adds the "format" and "version" fields that body lacks, writes compact JSON with
    // sorted keys, and ends with a newline.
    EXPECT_EQ(HandoverFile::toText(body), text);

    std::string error;
    // write creates path + ".new" first (see the error in UnwritableFolderLeavesNothing).
    // Afterwards no ".new" file is left, and the target is readable and writable by its owner
    // only.
    ASSERT_TRUE(HandoverFile::write(path, body, error)) << error;
    EXPECT_EQ(readFile(path), text);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);

    Json::Value read;
    // take parses the file and deletes it in the same call.
    ASSERT_TRUE(HandoverFile::take(path, read, error)) << error;
    EXPECT_EQ(read["sessions"], body["sessions"]);
    EXPECT_EQ(read["config_hash"], "0123");
    EXPECT_NE(access(path.c_str(), F_OK), 0);  // taken: a second start finds nothing
    EXPECT_FALSE(HandoverFile::take(path, read, error));
    // A missing file is reported as the quoted path followed by the system error text.
    EXPECT_EQ(error, "Cannot open \"" + path + "\": No such file or directory");
}

TEST(HandoverFileTest, UnusableFilesAreRefusedAndRemoved) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    const struct {
        const char* content;
        std::string error;
    } cases[] = {
        {"{\"format\":\"velk_supervisor hand-over\",\"vers",
         "\"" + path + "\" is not a hand-over file (damaged)"},
        {"[1, 2]", "\"" + path + "\" is not a hand-over file (damaged)"},
        {"{\"format\":\"other\",\"version\":1}", "\"" + path + "\" is not a hand-over file"},
        {"{\"format\":\"velk_supervisor hand-over\",\"version\":2}",
         "\"" + path + "\" has format version 2, this program reads version 1"},
        {"{\"format\":\"velk_supervisor hand-over\",\"version\":\"1\"}",
         "\"" + path + "\" has format version \"1\", this program reads version 1"},
    };
    for (const auto& c : cases) {
        writeFile(path, c.content);
        Json::Value body;
        std::string error;
        EXPECT_FALSE(HandoverFile::take(path, body, error)) << c.content;
        EXPECT_EQ(error, c.error) << c.content;
        EXPECT_NE(access(path.c_str(), F_OK), 0) << c.content;
    }
}

TEST(HandoverFileTest, UnwritableFolderLeavesNothing) {
    TempDir dir;
    Json::Value body(Json::objectValue);
    std::string error;
    const std::string path = dir.file("missing/state.json");
    // The missing folder makes creating the temporary file fail, so write returns false and
    // nothing is created at the target path.
    EXPECT_FALSE(HandoverFile::write(path, body, error));
    EXPECT_EQ(error, "Cannot create \"" + path + ".new\": No such file or directory");
}

TEST(HandoverFileTest, RunFileLine) {
    TempDir dir;
    const std::string path = dir.file("run");
    RunFileState state;
    state.pid = 4321;
    state.handovers = 2;
    state.failures = 1;
    // pid, hand-over count and failure count are written as one space-separated line.
    EXPECT_EQ(RunFile::toText(state), "4321 2 1\n");
    ASSERT_TRUE(RunFile::write(path, state));
    EXPECT_EQ(readFile(path), "4321 2 1\n");
    RunFileState read;
    ASSERT_TRUE(RunFile::read(path, read));
    EXPECT_TRUE(read == state);
    // read refuses an empty file, a field that is not a number, and a pid of 0.
    for (const char* bad : {"", "12 x 1\n", "0 1 1\n"}) {
        writeFile(path, bad);
        EXPECT_FALSE(RunFile::read(path, read)) << bad;
    }
}
