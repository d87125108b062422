// The configuration store against real files: load, hash, atomic save, backup.
#include "SupervisorConfig.h"

#include <gtest/gtest.h>
#include <qarn/QarnJson.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "SupervisorTestKit.h"

using namespace svtest;

namespace {

// Computes the digest with the external md5sum tool, independently of the code under test: it
// reads at most 127 bytes of its output and keeps the first 32 characters, the hex digest; if
// popen fails the result is empty.
std::string md5sumOf(const std::string& path) {
    std::string command = "md5sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[128] = {0};
    size_t n = pipe ? fread(buffer, 1, sizeof(buffer) - 1, pipe) : 0;
    if (pipe) {
        pclose(pipe);
    }
    return std::string(buffer, n).substr(0, 32);
}

Json::Value parse(const std::string& text) {
    return qarnToJson(text);
}

// Each test gets a fresh temporary directory and log capture; _path is declared after _dir, so its
// initializer runs on an already constructed directory.
class SupervisorConfigTest : public ::testing::Test {
protected:
    // The instances here run another program than `velk`, whose documents are not read.
    void SetUp() override { setenv("VELK_SV_PATH_TO_BINARY", "transcoder", 1); }

    TempDir _dir;
    LogCapture _log;
    std::string _path = _dir.file("velk_supervisor_config.json");
};

// A missing file leaves the store empty and unapplied with a single logged open error; the first
// successful save then writes the exact serialized bytes, whose md5 on disk equals the given hash,
// and leaves neither a backup, since there was nothing to back up, nor the temporary file.
TEST_F(SupervisorConfigTest, MissingFileGivesEmptyStoreThenFirstSaveWritesNoBackup) {
    SupervisorConfig config(_path);
    EXPECT_EQ(config.getMd5Hash(), "");
    EXPECT_TRUE(config.rootJson().isNull());
    EXPECT_FALSE(config.isApplied());
    EXPECT_EQ(_log.messages(),
              std::vector<std::string>{"Could not open \"" + _path + "\" : No such file or directory"});

    Json::Value doc = parse("[{\"velk_name_id\": \"tv1\", \"velk_config\": {\"a\": [1, 2]}}]");
    const std::string hash = qarnGetMd5String(doc);
    ASSERT_TRUE(config.retrieve(doc, hash));
    EXPECT_EQ(config.getMd5Hash(), hash);
    EXPECT_EQ(config.rootJson(), doc);
    EXPECT_EQ(readFile(_path), qarnToString(doc));
    EXPECT_EQ(md5sumOf(_path), hash);
    EXPECT_EQ(access((_path + "_old").c_str(), F_OK), -1);
    EXPECT_EQ(access((_path + ".tmp").c_str(), F_OK), -1);
    EXPECT_EQ(_log.messages(), (std::vector<std::string>{
                                   "Could not open \"" + _path + "\" : No such file or directory",
                                   "Config (md5=" + hash + ") was written to \"" + _path + "\"",
                                   "New config has been applied (md5=" + hash + ")",
                               }));
}

// Three saves in a row: from the second on, the previous version lands in the _old file and its
// backup is logged once per save.
TEST_F(SupervisorConfigTest, LaterSavesRotateTheBackup) {
    SupervisorConfig config(_path);
    Json::Value docs[] = {parse("{\"v\": 1}"), parse("[{\"velk_name_id\": \"x\"}]"), parse("{\"v\": 3}")};
    std::string hashes[3];
    for (int i = 0; i < 3; ++i) {
        hashes[i] = qarnGetMd5String(docs[i]);
        ASSERT_TRUE(config.retrieve(docs[i], hashes[i]));
        EXPECT_EQ(md5sumOf(_path), hashes[i]);
        if (i > 0) {
            EXPECT_EQ(readFile(_path + "_old"), qarnToString(docs[i - 1]));
            EXPECT_EQ(
                _log.count("Backup config (md5=" + hashes[i - 1] + ") was written to \"" + _path + "_old\""),
                1u);
        }
    }
    // A later start loads the stored file under the same hash.
    SupervisorConfig reloaded(_path);
    EXPECT_EQ(reloaded.getMd5Hash(), hashes[2]);
    EXPECT_EQ(_log.count("Config \"" + _path + "\" was successful accepted (md5=" + hashes[2] + ")"), 1u);
}

// Comments in the file are kept in the loaded tree and in its serialized text, and the hash is the
// md5 of that text, comments included.
TEST_F(SupervisorConfigTest, CommentsSurviveLoadAndSave) {
    writeFile(_path, "[\n\t// the first instance\n\t{\"velk_name_id\": \"tv1\" /* name */}\n]");
    SupervisorConfig config(_path);
    ASSERT_NE(config.getMd5Hash(), "");
    const std::string text = qarnToString(config.rootJson());
    EXPECT_NE(text.find("// the first instance"), std::string::npos);
    EXPECT_EQ(config.getMd5Hash(), calcMd5String(text));

    const std::string other = _dir.file("copy.json");
    // Saving the loaded tree under another path writes byte for byte the same text, so the digest
    // on disk matches the source hash.
    SupervisorConfig copy(other);
    ASSERT_TRUE(copy.retrieve(config.rootJson(), config.getMd5Hash()));
    EXPECT_EQ(readFile(other), text);
    EXPECT_EQ(md5sumOf(other), config.getMd5Hash());
}

// A parse failure on load leaves the hash empty; the expected log line is rebuilt from a
// default-configured reader run on the same bytes.
TEST_F(SupervisorConfigTest, SyntaxErrorLeavesStoreEmpty) {
    writeFile(_path, "[{\"velk_name_id\": }]");
    SupervisorConfig config(_path);
    EXPECT_EQ(config.getMd5Hash(), "");
    // The parser's own report, which spans several lines, follows the message.
    std::string errors;
    Json::Value ignored;
    Json::CharReaderBuilder builder;
    std::istringstream in(readFile(_path));
    ASSERT_FALSE(Json::parseFromStream(builder, in, &ignored, &errors));
    const std::string text = _log.text();
    const std::string message = "Reading \"" + _path + "\" was failed, config syntax error: " + errors + "\n";
    ASSERT_GE(text.size(), message.size());
    // Only the tail is compared, because the log line carries a prefix before the message.
    EXPECT_EQ(text.substr(text.size() - message.size()), message);
    EXPECT_EQ(text.find("[ERR]"), 24u);  // one line, at error level
}

// Nesting 1001 arrays deep trips the reader's depth limit at load, which is logged as a syntax
// error with that reader message.
TEST_F(SupervisorConfigTest, TooDeepAFileIsASyntaxError) {
    writeFile(_path, std::string(1001, '[') + std::string(1001, ']'));
    SupervisorConfig config(_path);
    EXPECT_EQ(config.getMd5Hash(), "");
    EXPECT_EQ(_log.messages(),
              (std::vector<std::string>{
                  "Reading \"" + _path +
                  "\" was failed, config syntax error: Exceeded stackLimit in readValue()."}));
}

// At construction a bare number root loads and is hashed over its text, whereas reloadFile refuses
// the same content in the test of refused reloads.
TEST_F(SupervisorConfigTest, NumberRootLoads) {
    writeFile(_path, "42");
    SupervisorConfig config(_path);
    EXPECT_EQ(config.getMd5Hash(), calcMd5String("42"));
    EXPECT_EQ(config.rootJson().asInt(), 42);
}

// The parent directory does not exist, so the save returns false and the store stays empty; the
// same open error is logged twice, once at construction and once during the failed save.
TEST_F(SupervisorConfigTest, UnwritableLocationKeepsTheCurrentVersion) {
    const std::string path = _dir.file("missing-dir/config.json");
    SupervisorConfig config(path);
    Json::Value doc = parse("{\"v\": 1}");
    EXPECT_FALSE(config.retrieve(doc, qarnGetMd5String(doc)));
    EXPECT_EQ(config.getMd5Hash(), "");
    EXPECT_TRUE(config.rootJson().isNull());
    EXPECT_EQ(_log.count("Could not open \"" + path + "\" : No such file or directory"), 2u);
}

TEST_F(SupervisorConfigTest, FailedBackupStillStoresTheNewVersion) {
    SupervisorConfig config(_path);
    Json::Value first = parse("{\"v\": 1}"), second = parse("{\"v\": 2}");
    ASSERT_TRUE(config.retrieve(first, qarnGetMd5String(first)));
    // A directory at the backup name makes the backup step fail; the save must go on and replace
    // the main file anyway.
    ASSERT_EQ(mkdir((_path + "_old").c_str(), 0755), 0);  // a directory cannot be replaced by the backup
    ASSERT_TRUE(config.retrieve(second, qarnGetMd5String(second)));
    EXPECT_EQ(readFile(_path), qarnToString(second));
    EXPECT_EQ(_log.count("Writing to \"" + _path + "_old\" was failed : Is a directory"), 1u);
    EXPECT_EQ(_log.count("Backup config file finished failure (md5=" + qarnGetMd5String(first) + ")"), 1u);
    EXPECT_EQ(_log.count("Backup config (md5=" + qarnGetMd5String(first) + ") was written to \"" + _path +
                         "_old\""),
              0u);
}

// A configuration reached through a symbolic link is saved in the link's
// target, with that file's mode; the link stays a link.
TEST_F(SupervisorConfigTest, SaveThroughASymbolicLinkKeepsLinkAndMode) {
    // The link target is relative to the link's own directory, so it resolves to the target inside
    // the temporary directory.
    const std::string target = _dir.file("real-config.json");
    writeFile(target, "{\"v\": 0}");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink("real-config.json", _path.c_str()), 0);
    SupervisorConfig config(_path);
    Json::Value doc = parse("{\"v\": 1}");
    ASSERT_TRUE(config.retrieve(doc, qarnGetMd5String(doc)));
    struct stat st;
    // lstat inspects the link itself, which must still be a link after the save, while the stat
    // call below reads the target's mode bits.
    ASSERT_EQ(lstat(_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(target), qarnToString(doc));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(_path + "_old"), qarnToString(parse("{\"v\": 0}")));
    // The directory listing shows that no temporary or extra file is left behind: only the target,
    // the link and the backup.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(_dir.path())) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"real-config.json", "velk_supervisor_config.json",
                                               "velk_supervisor_config.json_old"}));
}

// The operator's bytes of a file that could not be loaded survive the first
// save, beside it; later saves do not touch them again.
TEST_F(SupervisorConfigTest, UnreadableFileIsKeptAsideByTheFirstSave) {
    // The file that was broken at load is copied to .bad on the first save, over what was there
    // before; the second save leaves .bad alone and backs up the first version to _old as usual.
    const std::string broken = "[{\"velk_name_id\": \"tv1\",, }]";
    writeFile(_path, broken);
    writeFile(_path + ".bad", "older");
    SupervisorConfig config(_path);
    Json::Value first = parse("{\"v\": 1}"), second = parse("{\"v\": 2}");
    ASSERT_TRUE(config.retrieve(first, qarnGetMd5String(first)));
    EXPECT_EQ(readFile(_path + ".bad"), broken);
    EXPECT_EQ(readFile(_path), qarnToString(first));
    EXPECT_EQ(_log.count("Config \"" + _path + "\" could not be loaded, its content is kept as \"" + _path +
                         ".bad\""),
              1u);
    ASSERT_TRUE(config.retrieve(second, qarnGetMd5String(second)));
    EXPECT_EQ(readFile(_path + ".bad"), broken);
    EXPECT_EQ(readFile(_path + "_old"), qarnToString(first));
}

// Whether a save keeps the file aside follows the latest load of it: a reload
// that loads the mended file ends the keeping (the good file was copied to
// ".bad" over the operator's bytes), and one that fails on an edited file
// starts it.
TEST_F(SupervisorConfigTest, ReloadDecidesWhetherTheNextSaveKeepsTheFileAside) {
    // Each case loads one content at construction and another at reloadFile; the result of the
    // reload, not of construction, decides whether the next save creates .bad.
    const std::string broken = "[{\"velk_name_id\": \"tv1\",, }]", good = "{\"v\": 1}";
    struct Case {
        const char* name;
        std::string atStart, atReload;
        bool reloadLoads;
        bool keptAside;
    } cases[] = {
        {"mended before the reload", broken, good, true, false},
        {"broken before the reload", good, broken, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes any .bad left by the previous case, so its existence reflects only this case's
        // save.
        std::remove((_path + ".bad").c_str());
        writeFile(_path, c.atStart);
        SupervisorConfig config(_path);
        writeFile(_path, c.atReload);
        // StoreResult::Stored marks a reload that loaded the file; any other outcome counts here
        // as a failed load.
        ASSERT_EQ(config.reloadFile().outcome == SupervisorConfig::StoreResult::Stored, c.reloadLoads);
        Json::Value saved = parse("{\"v\": 2}");
        ASSERT_TRUE(config.retrieve(saved, qarnGetMd5String(saved)));
        EXPECT_EQ(access((_path + ".bad").c_str(), F_OK) == 0, c.keptAside);
        if (c.keptAside) {
            EXPECT_EQ(readFile(_path + ".bad"), broken);
        }
        EXPECT_EQ(readFile(_path), qarnToString(saved));
    }
}

// A link planted where the temporary file used to be named redirects nothing.
TEST_F(SupervisorConfigTest, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
    // A save that opened the .tmp name by following the planted link would write into victim;
    // victim must keep its bytes, and the real file must receive the document.
    const std::string victim = _dir.file("victim");
    writeFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), (_path + ".tmp").c_str()), 0);
    SupervisorConfig config(_path);
    Json::Value doc = parse("{\"v\": 1}");
    ASSERT_TRUE(config.retrieve(doc, qarnGetMd5String(doc)));
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(readFile(_path), qarnToString(doc));
}

// A reload takes only what a "save" would: anything else changes nothing and
// is logged as not applied with the reason.
TEST_F(SupervisorConfigTest, ReloadRefusesWhatASaveRefuses) {
    // Each refused content must leave the hash and tree as loaded, set lastReloadFailed, return
    // the reason as error and log exactly one new not-applied line; the reasons cover root type,
    // instance names, stall_timeout range and type, trailing text, depth, invalid UTF-8, a byte
    // limit below 1048576 and a velk_config without inputs.
    const std::string good = "[{\"velk_name_id\": \"tv1\", \"velk_config\": {}}]";
    writeFile(_path, good);
    SupervisorConfig config(_path);
    const std::string hash = config.getMd5Hash();
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"42", "Root element must be an array or an object type"},
        {"null", "Root element must be an array or an object type"},
        {"\"text\"", "Root element must be an array or an object type"},
        {"[{\"velk_name_id\": \"1st\"}]",
         "Invalid instance name \"1st\" (element 1): 1 to 200 ASCII letters, digits, \"_\" or \"-\", not "
         "starting with a digit"},
        {"[{\"velk_name_id\": \"a\"}, {\"velk_name_id\": \"a\"}]",
         "Duplicate instance name \"a\" (element 2)"},
        {"[{\"velk_name_id\": \"a\", \"stall_timeout\": -1}]",
         "Instance \"a\": \"stall_timeout\" must be a whole number of seconds from 0 to 86400"},
        {"[{\"velk_name_id\": \"a\", \"stall_timeout\": \"30\"}]",
         "Instance \"a\": \"stall_timeout\" must be a whole number of seconds from 0 to 86400"},
        {"[{\"velk_name_id\": \"a\", \"stall_timeout\": 86401}]",
         "Instance \"a\": \"stall_timeout\" must be a whole number of seconds from 0 to 86400"},
        {"[{\"velk_name_id\": \"a\", \"stall_timeout\": true}]",
         "Instance \"a\": \"stall_timeout\" must be a whole number of seconds from 0 to 86400"},
        {"[{\"velk_name_id\": \"a\", \"stall_timeout\": 1.5}]",
         "Instance \"a\": \"stall_timeout\" must be a whole number of seconds from 0 to 86400"},
        {"[{\"velk_name_id\": \"a\", \"stall_timeout\": null}]",
         "Instance \"a\": \"stall_timeout\" must be a whole number of seconds from 0 to 86400"},
        {"[{\"velk_name_id\": \"a\"}] trailing", "config syntax error"},
        {std::string(2000, '[') + std::string(2000, ']'), "config syntax error"},
        {"[{\"velk_name_id\": \"a\", \"comment\": \"\xff\"}]", "Invalid UTF-8 in \"config[0].comment\""},
        {"[{\"velk_name_id\": \"a\"}, {\"velk_name_id\": \"b\", \"max_rss_memory\": 0}]",
         "[1].\"max_rss_memory\": must be a whole number of bytes from 1048576 to 18446744073709551615"},
        {"[{\"velk_name_id\": \"a\", \"path_to_binary\": \"/usr/bin/velk\", \"velk_config\": {}}]",
         "[0].\"velk_config\".\"inputs\": missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        writeFile(_path, c.text);
        const std::string line = "Config \"" + _path + "\" was not applied: " + c.reason;
        // The count is taken first, since earlier cases may have logged the same line.
        const size_t before = _log.count(line);
        SupervisorConfig::StoreResult result = config.reloadFile();
        EXPECT_EQ(result.outcome, SupervisorConfig::StoreResult::Refused);
        EXPECT_EQ(result.error, c.reason);
        EXPECT_EQ(config.getMd5Hash(), hash);
        EXPECT_EQ(config.rootJson(), parse(good));
        EXPECT_TRUE(config.lastReloadFailed());
        EXPECT_EQ(_log.count(line), before + 1);
    }
    // Valid content with a trailing comment is stored and clears the failure flag.
    writeFile(_path, good + " // kept");
    EXPECT_EQ(config.reloadFile().outcome, SupervisorConfig::StoreResult::Stored);
    EXPECT_FALSE(config.lastReloadFailed());
}

// A reload and saves in parallel, as SIGHUP and the API do them: an answered
// save is never undone by a reload that read the file before it.
TEST_F(SupervisorConfigTest, ReloadRacingSavesNeverUndoesASave) {
    writeFile(_path, "[]");
    SupervisorConfig config(_path);
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        while (!done) {
            QarnWriteLock lock(config.mutex());
            config.reloadFile();
        }
    });
    // 150 rounds, each with a different n in velk_config, so a reload that brought back an older
    // tree would show as a mismatch.
    for (int i = 0; i < 150; ++i) {
        Json::Value doc =
            parse("[{\"velk_name_id\": \"a\", \"velk_config\": {\"n\": " + std::to_string(i) + "}}]");
        {
            QarnWriteLock lock(config.mutex());
            ASSERT_EQ(config.store(doc).outcome, SupervisorConfig::StoreResult::Stored);
        }
        QarnReadLock lock(config.mutex());
        ASSERT_EQ(config.rootJson(), doc) << i;
    }
    done = true;
    reloader.join();
}

}  // namespace
