// Identity and version stores and the playlist builder.
#include <gtest/gtest.h>
#include <qarn/QarnJson.h>

#include "SupervisorTestKit.h"
#include "info/Identity.h"
#include "info/Version.h"
#include "web/M3uPlaylist.h"

namespace {

// A fresh directory starts with an empty identity, and setIdentity returns true only for a new,
// accepted value. A repeat, a hyphen or 65 letters each return false and leave "Box42" in place.
// The accepted value is written to the file "identity" in the directory.
TEST(InfoTest, IdentityAcceptsUpTo64LettersAndDigitsAndPersists) {
    svtest::TempDir dir;
    std::string directory = dir.path() + "/";
    {
        // The inner block destroys this Identity before `again` is built from the same directory,
        // so the 64-letter value can only come from the file.
        Identity identity(directory);
        EXPECT_EQ(identity.getIdentityString(), "");
        EXPECT_TRUE(identity.setIdentity("Box42"));
        EXPECT_FALSE(identity.setIdentity("Box42"));  // unchanged
        EXPECT_FALSE(identity.setIdentity("Box-42"));
        EXPECT_FALSE(identity.setIdentity(std::string(65, 'a')));
        EXPECT_EQ(identity.getIdentityString(), "Box42");
        EXPECT_EQ(svtest::readFile(directory + "identity"), "Box42");
        EXPECT_TRUE(identity.setIdentity(std::string(64, 'b')));
    }
    Identity again(directory);
    EXPECT_EQ(again.getIdentityString(), std::string(64, 'b'));
}

// "alpha" is returned both for a missing file and for an empty first line, even when a later line
// has text. Otherwise only the first line, without its feed, is returned.
TEST(InfoTest, VersionIsTheFirstLineOrAlpha) {
    svtest::TempDir dir;
    EXPECT_EQ(Version(dir.file("missing")).getFirmwareVersionString(), "alpha");
    svtest::writeFile(dir.file("v"), "\nsecond\n");
    EXPECT_EQ(Version(dir.file("v")).getFirmwareVersionString(), "alpha");
    svtest::writeFile(dir.file("v"), "2.4.1-7\nbuild\n");
    EXPECT_EQ(Version(dir.file("v")).getFirmwareVersionString(), "2.4.1-7");
}

// The builder takes two shapes: one object holding output_muxers, or an array of objects that each
// wrap one in "velk_config". Each valid muxer gives an EXTINF line with its comment, then its url.
TEST(InfoTest, PlaylistOfBothForms) {
    svtest::LogCapture log;
    EXPECT_EQ(buildM3uPlaylist(
                  qarnToJson(R"({"output_muxers": [{"url": "udp://239.0.0.1:1234", "comment": "One"}]})")),
              "#EXTM3U\n#EXTINF:-1, One\nudp://239.0.0.1:1234\n");
    // Each bad entry is skipped and logged once: the muxer without a string comment, the
    // non-object 5, the string velk_config and the bare 7. Valid muxers before and after them
    // still appear, in order.
    EXPECT_EQ(buildM3uPlaylist(qarnToJson(R"([
        {"velk_config": {"output_muxers": [{"url": "a://1", "comment": "A"}, {"url": "x://"}, 5]}},
        {"velk_config": "bad"},
        7,
        {"velk_config": {"output_muxers": [{"url": "b://2", "comment": "B"}]}}])")),
              "#EXTM3U\n#EXTINF:-1, A\na://1\n#EXTINF:-1, B\nb://2\n");
    EXPECT_EQ(log.count("Invalid json configuration: \"comment\" must be a string type"), 1u);
    EXPECT_EQ(log.count("Invalid json configuration: \"output_muxers\" element must be an object type"), 1u);
    EXPECT_EQ(log.count("Invalid json configuration: \"velk_config\" must be an object type"), 1u);
    EXPECT_EQ(log.count("Invalid json configuration: root array's element must be an object type"), 1u);
    // A null root, or an output_muxers that is not an array, still yields the header line alone.
    EXPECT_EQ(buildM3uPlaylist(Json::Value()), "#EXTM3U\n");
    EXPECT_EQ(log.count("Invalid json configuration: root element must be an array or an object type"), 1u);
    EXPECT_EQ(buildM3uPlaylist(qarnToJson(R"({"output_muxers": {}})")), "#EXTM3U\n");
    EXPECT_EQ(log.count("Invalid json configuration: \"output_muxers\" must be an array type"), 1u);
}

}  // namespace
