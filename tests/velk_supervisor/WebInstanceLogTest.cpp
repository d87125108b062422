// The mode "getLog" over a real listener: the last lines of an instance's own
// log and error files as its configuration names them, the answers when it has
// none or is no instance, and that nothing but those files can be read.
#include <qarn/QarnJson.h>

#include "WebApiFixture.h"

using namespace webtest;

namespace {

class WebInstanceLogTest : public WebApiFixture {
protected:
    void SetUp() override {
        WebApiFixture::SetUp();
        startServer();
        _token = login();
    }

    // Stores and applies the instance list (a JSON array's text).
    void save(const std::string& list) {
        postMode("save", "data=" + percentEncoded("{\"config\": " + list + "}"), _token);
        launchStatusWhenDone(_token);
    }
    std::string getLog(const std::string& fields) { return getMode("getLog&" + fields, _token); }
    std::string failure(int code, const std::string& text) {
        Json::Value envelope(Json::objectValue);
        envelope["code"] = code;
        envelope["response"] = text;
        envelope["success"] = false;
        return jsonAnswer(200, qarnToString(envelope));
    }

    std::string _token;
};

Json::Value fileJson(const std::string& path, const std::vector<std::string>& lines, bool truncated,
                     const char* error = nullptr) {
    Json::Value file(Json::objectValue);
    file["path"] = path;
    file["lines"] = Json::Value(Json::arrayValue);
    for (const std::string& line : lines) {
        file["lines"].append(line);
    }
    file["truncated"] = truncated;
    if (error) {
        file["error"] = error;
    }
    return file;
}

std::string numberedLines(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        text += "log line " + std::to_string(i) + "\n";
    }
    return text;
}

std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i <= to; ++i) {
        lines.push_back("log line " + std::to_string(i));
    }
    return lines;
}

TEST_F(WebInstanceLogTest, LastLinesOfTheInstancesOwnFiles) {
    const std::string log = _dir.file("tv1.log");
    const std::string errors = _dir.file("tv1.err");
    svtest::writeFile(log, numberedLines(1, 1500));
    svtest::writeFile(errors, "first error\n\"quoted\" \xff\n");
    save(
        R"([{"velk_name_id": "tv1", "velk_config": {}, "velk_log_file_enable": true, "velk_log_file_path": ")" +
        log + R"(", "velk_error_file_path": ")" + errors + R"("}])");

    auto expected = [&](size_t lines, const Json::Value& logFile, const Json::Value& errorFile) {
        Json::Value response(Json::objectValue);
        response["velk_name_id"] = "tv1";
        response["lines"] = static_cast<Json::UInt>(lines);
        response["log_file"] = logFile;
        response["error_file"] = errorFile;
        Json::Value envelope(Json::objectValue);
        envelope["code"] = 200;
        envelope["response"] = response;
        envelope["success"] = true;
        return jsonAnswer(200, qarnToString(envelope));
    };
    const Json::Value errorFile = fileJson(errors, {"first error", "\"quoted\" \xff"}, false);
    // The default, a count, and a count above the most there is.
    EXPECT_EQ(getLog("velkName=tv1"), expected(200, fileJson(log, numbered(1301, 1500), true), errorFile));
    EXPECT_EQ(getLog("velkName=tv1&lines=3"),
              expected(3, fileJson(log, numbered(1498, 1500), true), errorFile));
    EXPECT_EQ(getLog("velkName=tv1&lines=99999999999999999999"),
              expected(1000, fileJson(log, numbered(501, 1500), true), errorFile));
    // Bytes that are not UTF-8 reach the client as U+FFFD, never raw.
    EXPECT_NE(getLog("velkName=tv1").find("\\\"quoted\\\" \\ufffd"), std::string::npos);

    // A file that is not there (yet): the other one is still shown.
    unlink(log.c_str());
    EXPECT_EQ(getLog("velkName=tv1&lines=1"),
              expected(1, fileJson(log, {}, false, "No such file or directory"),
                       fileJson(errors, {"\"quoted\" \xff"}, true)));

    EXPECT_EQ(request(get("/?mode=getLog&velkName=tv1")), unauthorizedAnswer());
}

TEST_F(WebInstanceLogTest, AnswersWithoutLines) {
    const std::string secret = _dir.file("secret");
    svtest::writeFile(secret, "not for the log view\n");
    save(
        R"([{"velk_name_id": "quiet", "velk_config": {}},)"
        R"( {"velk_name_id": "off", "velk_config": {}, "velk_log_file_enable": false, "velk_log_file_path": ")" +
        secret + R"("}, {"velk_name_id": "bare", "velk_config": {}, "velk_log_file_enable": true}])");
    auto noFiles = [&](const std::string& name) {
        return failure(404, "Instance \"" + name +
                                "\" has no log file of its own: set \"velk_log_file_enable\" with "
                                "\"velk_log_file_path\", or \"velk_error_file_path\"");
    };
    // Files the instance does not name as its own: nothing, and a clear word why.
    EXPECT_EQ(getLog("velkName=quiet"), noFiles("quiet"));
    EXPECT_EQ(getLog("velkName=off"), noFiles("off"));    // the path is not given to the transcoder
    EXPECT_EQ(getLog("velkName=bare"), noFiles("bare"));  // the transcoder's own default place

    // Only instances of the stored list; a path in place of a name is no instance.
    for (const std::string& name :
         {std::string("other"), secret, std::string("..%2Fsecret"), std::string()}) {
        const std::string decoded = name == "..%2Fsecret" ? "../secret" : name;
        EXPECT_EQ(getLog("velkName=" + name), failure(404, "Instance \"" + decoded + "\" is not configured"))
            << name;
    }
    EXPECT_EQ(getLog("lines=5"), failure(404, "Instance \"\" is not configured"));
    for (const char* lines : {"0", "-1", "ten", "1.5", "%2B3"}) {
        EXPECT_EQ(getLog(std::string("velkName=quiet&lines=") + lines),
                  failure(400, "\"lines\" must be a whole number from 1 to 1000"))
            << lines;
    }
}

// A single configuration object writes where the supervisor does.
TEST_F(WebInstanceLogTest, SingleConfigurationHasNoFilesOfItsOwn) {
    postMode("save", "data=" + percentEncoded(R"({"config": {"inputs": []}})"), _token);
    launchStatusWhenDone(_token);
    EXPECT_EQ(getLog("velkName=transcoder"),
              failure(404,
                      "Instance \"transcoder\" has no log file of its own: set \"velk_log_file_enable\" "
                      "with \"velk_log_file_path\", or \"velk_error_file_path\""));
    EXPECT_EQ(getLog("velkName=tv1"), failure(404, "Instance \"tv1\" is not configured"));
}

}  // namespace
