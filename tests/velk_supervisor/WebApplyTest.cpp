// Saving and applying configurations, launch results, restart and reboot.
#include <qarn/QarnJson.h>

#include "WebApiFixture.h"
#include "process/ConfigReload.h"

using namespace webtest;

namespace {

// Every test starts with a running server and admin's token.
class WebApplyTest : public WebApiFixture {
protected:
    void SetUp() override {
        WebApiFixture::SetUp();
        startServer();
        _token = login();
    }

    // The whole JSON document is sent as one percent-encoded form field, "data".
    std::string save(const std::string& data) {
        return postMode("save", "data=" + percentEncoded(data), _token);
    }
    Json::Value launchStatus() {
        std::string answer = launchStatusWhenDone(_token);
        // Waits for the apply task, then parses the body that follows the blank line after the
        // headers and returns its "response".
        return qarnToJson(answer.substr(answer.find("\r\n\r\n") + 4))["response"];
    }
    static std::string instance(const std::string& name) {
        // The same name serves as the instance's velk_name_id and as its velk_config name.
        return "{\"velk_name_id\": \"" + name + "\", \"velk_config\": {\"name\": \"" + name + "\"}}";
    }
    static std::string envelopeAnswer(const Json::Value& response) {
        // Builds the envelope with the server's own writer, so formatting matches byte for byte.
        Json::Value envelope(Json::objectValue);
        envelope["code"] = 200;
        envelope["response"] = response;
        envelope["success"] = true;
        return jsonAnswer(200, qarnToString(envelope));
    }
    // "validate" with the same "data" as save().
    std::string validate(const std::string& data) {
        return postMode("validate", "data=" + percentEncoded(data), _token);
    }
    // A content refusal carries code 400 inside an HTTP 200 answer.
    static std::string refusedAnswer(const std::string& text) {
        Json::Value envelope(Json::objectValue);
        envelope["code"] = 400;
        envelope["response"] = text;
        envelope["success"] = false;
        return jsonAnswer(200, qarnToString(envelope));
    }
    svtest::ChildFiles child(const std::string& name) const { return svtest::ChildFiles(_dir.path(), name); }

    std::string _token;
};

TEST_F(WebApplyTest, SaveStartsInstancesAndAnIdenticalSaveChangesNothing) {
    std::string config = "[" + instance("a") + ", " + instance("b") + "]";
    // The first save reports which parts changed: only the instances, not network or ntp.
    EXPECT_EQ(
        save("{\"config\": " + config + ", \"identity\": \"Box1\"}"),
        jsonAnswer(200,
                   "{\n\t\"code\" : 200,\n\t\"response\" : \n\t{\n\t\t\"network\" : false,\n\t\t\"ntp\" : "
                   "false,\n\t\t\"velk\" : true\n\t},\n\t\"success\" : true\n}"));
    Json::Value status = launchStatus();
    ASSERT_TRUE(child("a").waitForPids(1));
    ASSERT_TRUE(child("b").waitForPids(1));
    // launchStatus maps each instance name to the pid it started.
    EXPECT_EQ(status["a"].asInt(), child("a").pids()[0]);
    EXPECT_EQ(status["b"].asInt(), child("b").pids()[0]);
    // Asking again returns the same mapping.
    EXPECT_EQ(launchStatus(), status);
    EXPECT_EQ(getMode("getIdentity", _token), jsonAnswer(200, envelopeText(200, "Box1", true)));

    // The hash covers only the "config" array, not the identity.
    std::string hash = qarnGetMd5String(qarnToJson(config));
    Json::Value same(Json::objectValue);
    same["md5_hash"] = hash;
    same["network"] = false;
    same["ntp"] = false;
    same["velk"] = true;
    same["version"] = hash;
    EXPECT_EQ(save("{\"config\": " + config + ", \"identity\": \"Box-1\"}"), envelopeAnswer(same));
    EXPECT_EQ(_log.count("New config is the same as current one (md5=" + hash + ")"), 1u);
    EXPECT_EQ(getMode("getIdentity", _token), jsonAnswer(200, envelopeText(200, "Box1", true)));
    // No instance was restarted.
    EXPECT_EQ(child("a").pids().size(), 1u);
    EXPECT_EQ(getMode("load", _token), envelopeAnswer(qarnToJson(config)));
}

TEST_F(WebApplyTest, DroppedInstanceExitsAndObjectFormReplacesArrayForm) {
    save("{\"config\": [" + instance("a") + ", " + instance("b") + "]}");
    launchStatus();
    ASSERT_TRUE(child("b").waitForPids(1));
    pid_t b = child("b").pids()[0];
    // The list is stored without b.
    save("{\"config\": [" + instance("a") + "]}");
    Json::Value status = launchStatus();
    EXPECT_EQ(status.getMemberNames(), std::vector<std::string>{"a"});
    // The dropped instance's process is asked to exit.
    EXPECT_TRUE(svtest::waitUntil([&] { return !svtest::processAlive(b); }));
    EXPECT_EQ(_log.count("Process (name_id=b) has been requested for exit (pid=" + std::to_string(b) + ")"),
              1u);

    // An object instead of an array is a single instance, named "transcoder" whatever its "name"
    // holds.
    save("{\"config\": {\"name\": \"single\"}}");
    status = launchStatus();
    ASSERT_TRUE(child("transcoder").waitForPids(1));
    EXPECT_EQ(status["transcoder"].asInt(), child("transcoder").pids()[0]);
    EXPECT_EQ(status.size(), 1u);
}

// A list that could not be launched is refused whole and nothing is stored.
TEST_F(WebApplyTest, UnusableOrRepeatedNamesAreRefused) {
    // The name rule that ends each naming error.
    const std::string rule = ": 1 to 200 ASCII letters, digits, \"_\" or \"-\", not starting with a digit";
    const struct {
        std::string list;
        std::string text;
    } cases[] = {
        {instance("a") + ", " + instance("1"), "Invalid instance name \"1\" (element 2)" + rule},
        {instance("tv 1"), "Invalid instance name \"tv 1\" (element 1)" + rule},
        {instance("a/b"), "Invalid instance name \"a/b\" (element 1)" + rule},
        {instance(""), "Invalid instance name \"\" (element 1)" + rule},
        {instance(std::string(300, 'x')),
         "Invalid instance name \"" + std::string(300, 'x') + "\" (element 1)" + rule},
        {"null", "Instance without \"velk_name_id\" (element 1)"},
        {"{\"velk_config\": {}}", "Instance without a readable \"velk_name_id\" (element 1)"},
        {instance("a") + ", " + instance("b") + ", " + instance("a"),
         "Duplicate instance name \"a\" (element 3)"},
    };
    // Captured so the loop can show nothing was stored.
    const std::string stored = getMode("getConfigHash", _token);
    for (const auto& c : cases) {
        // validate and save refuse with the same text. Element numbers count from 1.
        EXPECT_EQ(validate("{\"config\": [" + c.list + "]}"), refusedAnswer(c.text)) << c.list;
        EXPECT_EQ(save("{\"config\": [" + c.list + "]}"), refusedAnswer(c.text)) << c.list;
    }
    EXPECT_EQ(getMode("getConfigHash", _token), stored);
}

TEST_F(WebApplyTest, BadDataAnswersServerErrors) {
    EXPECT_EQ(save("{not json"), internalError("parse error"));
    EXPECT_EQ(postMode("save", "", _token), internalError("parse error"));
    // The JSON library's own exception text for looking up a member of an array.
    const std::string notObject = "in Json::Value::find(begin, end): requires objectValue or nullValue";
    EXPECT_EQ(save("[1, 2]"), internalError(notObject));
    EXPECT_EQ(validate("{not json"), refusedAnswer("parse error"));
    EXPECT_EQ(postMode("validate", "", _token), refusedAnswer("parse error"));
    EXPECT_EQ(validate("[1, 2]"), refusedAnswer(notObject));
}

// "validate" answers what "save" would run, and stores and starts nothing.
TEST_F(WebApplyTest, ValidateNamesWhatSaveWouldRunAndChangesNothing) {
    const std::string hash = getMode("getConfigHash", _token);
    // An element without velk_config is still named in the answer.
    EXPECT_EQ(
        validate("{\"config\": [" + instance("a") + ", {\"velk_name_id\": \"b\"}]}"),
        jsonAnswer(
            200,
            "{\n\t\"code\" : 200,\n\t\"response\" : \n\t{\n\t\t\"instances\" : \n\t\t[\n"
            "\t\t\t\"a\",\n\t\t\t\"b\"\n\t\t],\n\t\t\"single\" : false\n\t},\n\t\"success\" : true\n}"));
    // The object form is a single instance named "transcoder".
    EXPECT_EQ(
        validate("{\"config\": {\"name\": \"single\"}}"),
        jsonAnswer(200,
                   "{\n\t\"code\" : 200,\n\t\"response\" : \n\t{\n\t\t\"instances\" : \n\t\t[\n"
                   "\t\t\t\"transcoder\"\n\t\t],\n\t\t\"single\" : true\n\t},\n\t\"success\" : true\n}"));
    // An empty list is valid and starts nothing.
    EXPECT_EQ(validate("{\"config\": []}"),
              jsonAnswer(200,
                         "{\n\t\"code\" : 200,\n\t\"response\" : \n\t{\n\t\t\"instances\" : [],\n"
                         "\t\t\"single\" : false\n\t},\n\t\"success\" : true\n}"));
    EXPECT_EQ(getMode("getConfigHash", _token), hash);
    // load answers an empty string, because no save has happened.
    EXPECT_EQ(getMode("load", _token), jsonAnswer(200, envelopeText(200, "", true)));
    EXPECT_TRUE(child("a").pids().empty());
}

// A configuration that no start-up could launch, or "data" with more than one
// document, is refused: the stored file, its hash, the identity and what runs stay.
TEST_F(WebApplyTest, UnlaunchableOrTrailingDataIsRefusedAndNothingChanges) {
    std::string good = "[" + instance("a") + "]";
    save("{\"config\": " + good + ", \"identity\": \"Box1\"}");
    Json::Value before = launchStatus();
    ASSERT_TRUE(child("a").waitForPids(1));
    std::string stored = svtest::readFile(configFile());
    std::string hash = getMode("getConfigHash", _token);
    // The text used for every document that has no array or object to launch.
    const std::string notLaunchable = "Root element must be an array or an object type";
    const struct {
        std::string data;
        std::string error;
    } cases[] = {
        {"{\"config\": 5, \"identity\": \"x\"}", notLaunchable},
        {"{\"config\": \"[]\", \"identity\": \"x\"}", notLaunchable},
        {"{\"config\": null, \"identity\": \"x\"}", notLaunchable},
        {"{\"config\": true, \"identity\": \"x\"}", notLaunchable},
        {"{\"identity\": \"x\"}", notLaunchable},
        {"null", notLaunchable},
        {"{\"config\": [], \"identity\": \"x\"} trailing", "parse error"},
        {"{\"config\": []}{\"config\": {}}", "parse error"},
        {"{\"config\": []}]", "parse error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate(c.data), refusedAnswer(c.error)) << c.data;
        // Text that is not JSON is a server error, as it always was; a document refused for its content
        // is answered as "validate" answers it.
        EXPECT_EQ(save(c.data), c.error == "parse error" ? internalError(c.error) : refusedAnswer(c.error))
            << c.data;
    }
    EXPECT_EQ(svtest::readFile(configFile()), stored);
    EXPECT_EQ(getMode("getConfigHash", _token), hash);
    EXPECT_EQ(getMode("getIdentity", _token), jsonAnswer(200, envelopeText(200, "Box1", true)));
    EXPECT_EQ(launchStatus(), before);
    EXPECT_EQ(child("a").pids().size(), 1u);
    // Blanks and comments after the document are no trailing text.
    Json::Value same(Json::objectValue);
    // The chained assignments give md5_hash and version the same hash, and network and ntp the
    // same false.
    same["md5_hash"] = same["version"] = qarnGetMd5String(qarnToJson(good));
    same["network"] = same["ntp"] = false;
    same["velk"] = true;
    // Blanks and a comment follow the document. The config equals the stored one, so the answer is
    // the "same" one.
    EXPECT_EQ(save("{\"config\": " + good + ", \"identity\": \"Box1\"} \r\n\t // same\n"),
              envelopeAnswer(same));
}

// curl sends "Expect: 100-continue" with bodies over 1 MiB and waits for the interim answer.
TEST_F(WebApplyTest, LargeSaveWithExpectContinueIsAnsweredAtOnce) {
    // Each of the 400000 spaces is percent-encoded as three characters, so the body exceeds
    // 1200000 bytes, above 1048576.
    std::string config =
        "[{\"velk_name_id\": \"a\", \"velk_config\": {\"pad\": \"" + std::string(400000, ' ') + "\"}}]";
    std::string body = "mode=save&data=" + percentEncoded("{\"config\": " + config + "}");
    ASSERT_GT(body.size(), 1048576u);
    Connection connection(_port);
    // Only the headers are sent at first, the way curl does.
    connection.send("POST / HTTP/1.1\r\nHost: localhost\r\nCookie: token=" + _token +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n");
    // The server must send the interim answer before any body arrives.
    EXPECT_EQ(connection.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    connection.send(body);
    EXPECT_EQ(
        connection.readAnswer(),
        jsonAnswer(200,
                   "{\n\t\"code\" : 200,\n\t\"response\" : \n\t{\n\t\t\"network\" : false,\n\t\t\"ntp\" : "
                   "false,\n\t\t\"velk\" : true\n\t},\n\t\"success\" : true\n}"));
    // The padded config was stored in full.
    EXPECT_EQ(getMode("load", _token), envelopeAnswer(qarnToJson(config)));
}

// An apply task that cannot go on (here it waits for the manager's lock, which
// the test holds): "launchStatus" says so at once, and the API serves on.
TEST_F(WebApplyTest, LaunchStatusNeverWaitsForTheApplyTask) {
    {
        // While this lock is held, the apply task started by the save cannot go on.
        QarnLock held(_manager->mutex());
        // The save answers without waiting for the task.
        ASSERT_EQ(save("{\"config\": [" + instance("a") + "]}").compare(0, 15, "HTTP/1.1 200 OK"), 0);
        // launchStatus answers "pending" at once, instead of blocking on the same lock.
        EXPECT_EQ(getMode("launchStatus", _token), pendingAnswer());
        EXPECT_EQ(getMode("getVersion", _token), jsonAnswer(200, envelopeText(200, "alpha", true)));
    }
    // Once the lock is released, the task finishes and reports the pid.
    Json::Value status = launchStatus();
    ASSERT_TRUE(child("a").waitForPids(1));
    EXPECT_EQ(status["a"].asInt(), child("a").pids()[0]);
}

TEST_F(WebApplyTest, RestartRunsTheInstanceAgain) {
    save("{\"config\": [" + instance("a") + "]}");
    launchStatus();
    ASSERT_TRUE(child("a").waitForPids(1));
    // A restart answers an empty success, and the instance gets a second pid.
    EXPECT_EQ(postMode("restart", "velkName=a", _token), jsonAnswer(200, envelopeText(200, "", true)));
    EXPECT_TRUE(child("a").waitForPids(2));
    // An unknown name is answered inside the success envelope, but with success false.
    EXPECT_EQ(postMode("restart", "velkName=zzz", _token),
              jsonAnswer(200, envelopeText(200, "Process is not found", false)));
    // Who asked, from where; an unknown name restarts nothing and says so only in its answer.
    EXPECT_EQ(_log.count("Restart of \"a\" requested by \"admin\" from 127.0.0.1"), 1u);
    EXPECT_EQ(_log.count("Restart of \"zzz\" requested by \"admin\" from 127.0.0.1"), 0u);
}

// An instance that ended for good is started again by "restart"; a name the
// configuration does not hold keeps its answer.
TEST_F(WebApplyTest, RestartStartsAConfiguredInstanceThatHasNoProcess) {
    child("a").setAction("exit 0");  // a normal end: not started again
    save("{\"config\": [" + instance("a") + "]}");
    launchStatus();
    ASSERT_TRUE(child("a").waitForPids(1));
    // Reads the first instance's "state" from the status answer.
    auto state = [this] {
        const std::string answer = getMode("status", _token);
        return qarnToJson(answer.substr(answer.find("\r\n\r\n") + 4))["response"][0]["state"].asString();
    };
    // The instance ended normally and was not started again.
    ASSERT_TRUE(svtest::waitUntil([&] { return state() == "exited"; }));
    EXPECT_EQ(postMode("restart", "velkName=a", _token), jsonAnswer(200, envelopeText(200, "", true)));
    ASSERT_TRUE(child("a").waitForPids(2));
    EXPECT_TRUE(svtest::waitUntil([&] { return state() == "running"; }));
    // The log says "Start", not "Restart", because no process was left.
    EXPECT_EQ(_log.count("Start of \"a\" requested by \"admin\" from 127.0.0.1"), 1u);
    EXPECT_EQ(postMode("restart", "velkName=b", _token),
              jsonAnswer(200, envelopeText(200, "Process is not found", false)));
}

// Each save says who stored what from where, and whether it changed anything.
TEST_F(WebApplyTest, SavesAreLoggedWithAccountAndAddress) {
    const std::string config = "[" + instance("a") + "]";
    const std::string hash = qarnGetMd5String(qarnToJson(config));
    save("{\"config\": " + config + "}");
    launchStatus();
    save("{\"config\": " + config + "}");
    // A name starting with a digit is refused, so no save line is written.
    save("{\"config\": [" + instance("1") + "]}");  // refused: no save
    EXPECT_EQ(_log.count("Configuration saved by \"admin\" from 127.0.0.1, applying it (md5=" + hash + ")"),
              1u);
    EXPECT_EQ(_log.count("Configuration saved by \"admin\" from 127.0.0.1, the same as the stored one (md5=" +
                         hash + ")"),
              1u);
    size_t saves = 0;
    for (const auto& line : _log.messages()) {
        // Counts the lines that begin with the 20 characters "Configuration saved ".
        saves += line.compare(0, 20, "Configuration saved ") == 0 ? 1 : 0;
        // The session token appears in no message.
        EXPECT_EQ(line.find(_token), std::string::npos) << line;
    }
    EXPECT_EQ(saves, 2u);
}

TEST_F(WebApplyTest, RebootAnswersThenRunsSyncAndReboot) {
    // Stub sync and reboot scripts each append their own name to the calls file.
    std::string bin = _dir.file("bin");
    mkdir(bin.c_str(), 0755);
    std::string calls = _dir.file("calls");
    for (const char* name : {"sync", "reboot"}) {
        std::string path = bin + "/" + name;
        svtest::writeFile(path, std::string("#!/bin/sh\necho ") + name + " >> " + calls + "\n");
        chmod(path.c_str(), 0755);
    }
    std::string oldPath = getenv("PATH");
    // The stubs come first in PATH, so the server's commands resolve to them and the machine is
    // not rebooted.
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    EXPECT_EQ(postMode("reboot", "", _token), jsonAnswer(200, envelopeText(200, "Bye bye", true)));
    // The answer comes first. Then sync runs, and reboot after it.
    EXPECT_TRUE(svtest::waitUntil([&] { return svtest::readFile(calls) == "sync\nreboot\n"; }));
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(_log.count("Reboot requested by \"admin\" from 127.0.0.1"), 1u);
    EXPECT_EQ(_log.count("REBOOT!"), 1u);
}

}  // namespace

// What the supervisor reads of an instance is checked as the launch reads it: "validate" and "save"
// refuse a bad member naming its path, and nothing is stored or started.
TEST_F(WebApplyTest, MembersTheSupervisorReadsAreCheckedWithTheirPath) {
    // The accepted byte range runs from 1 MiB up to the largest unsigned 64-bit value.
    const std::string bytes = "must be a whole number of bytes from 1048576 to 18446744073709551615";
    const struct {
        std::string members;  // of the second instance
        std::string error;
    } cases[] = {
        {"\"max_rss_memory\": -1", "\"max_rss_memory\": " + bytes},
        {"\"max_rss_memory\": 0", "\"max_rss_memory\": " + bytes},
        {"\"max_rss_memory\": null", "\"max_rss_memory\": " + bytes},
        {"\"max_rss_memory\": true", "\"max_rss_memory\": " + bytes},
        {"\"max_rss_memory\": \"5000000000\"", "\"max_rss_memory\": " + bytes},
        {"\"max_rss_memory\": {\"bytes\": 5000000000}", "\"max_rss_memory\": " + bytes},
        {"\"soft_memory_limit\": 2097152.5", "\"soft_memory_limit\": " + bytes},
        {"\"hard_memory_limit\": 18446744073709551616", "\"hard_memory_limit\": " + bytes},
        {"\"soft_memory_limit\": 5000000000, \"hard_memory_limit\": 4999999999",
         "\"soft_memory_limit\": must not be above \"hard_memory_limit\""},
        {"\"force_restart\": 1", "\"force_restart\": must be true or false"},
        {"\"velk_syslog\": \"yes\"", "\"velk_syslog\": must be true or false"},
        {"\"path_to_binary\": \"\"", "\"path_to_binary\": must be a non-empty string"},
        {"\"path_to_binary\": [\"velk\"]", "\"path_to_binary\": must be a non-empty string"},
        {"\"velk_nvidia_pci_bus_id\": {}", "\"velk_nvidia_pci_bus_id\": must be a string"},
        {"\"velk_log_token\": null", "\"velk_log_token\": must be a string"},
    };
    // Captured so the loop can show nothing was stored.
    const std::string hash = getMode("getConfigHash", _token);
    for (const auto& c : cases) {
        // Instance a is valid, so the bad member is always in element 1. The path counts from 0,
        // unlike the naming errors above.
        const std::string data =
            "{\"config\": [" + instance("a") + ", {\"velk_name_id\": \"b\", " + c.members + "}]}";
        EXPECT_EQ(validate(data), refusedAnswer("\"config\"[1]." + c.error)) << c.members;
        EXPECT_EQ(save(data), refusedAnswer("\"config\"[1]." + c.error)) << c.members;
    }
    EXPECT_EQ(getMode("getConfigHash", _token), hash);
    EXPECT_TRUE(child("a").pids().empty());

    // The limits are 64-bit: 5000000000 bytes is a limit the process gets.
    save(
        "{\"config\": [{\"velk_name_id\": \"a\", \"soft_memory_limit\": 5000000000, "
        "\"hard_memory_limit\": 6000000000, \"max_rss_memory\": 5000000000}]}");
    ASSERT_TRUE(child("a").waitForPids(1));
    std::string limits;
    ASSERT_TRUE(svtest::waitUntil([&] {
        limits = svtest::readFile("/proc/" + std::to_string(child("a").pids()[0]) + "/limits");
        // The soft and hard memory limits appear as the process's address-space limit.
        return std::regex_search(limits, std::regex("Max address space +5000000000 +6000000000 "));
    })) << limits;
}

// An instance that runs `velk` is refused when `velk` would refuse its document, with velk's own
// words and the member's path; another program's document is not read.
TEST_F(WebApplyTest, TranscoderDocumentsVelkWouldRefuseAreRefused) {
    const std::string input = "\"inputs\": [{\"url\": \"udp://127.0.0.1:5000\"}]";
    const std::string muxers =
        "\"output_muxers\": [{\"url\": \"udp://127.0.0.1:5001\", \"outputs\": [\"o\"]}]";
    // Builds an instance document with one input, one output using the given codec on the nvidia
    // engine, and one muxer.
    auto document = [&](const std::string& codec, const std::string& inputs) {
        return "{" + inputs +
               ", \"stream_processors\": [{\"input\": 0, \"outputs\": [{\"id\": \"o\", "
               "\"output_codec\": {\"engine\": \"nvidia\", \"codec\": \"" +
               codec + "\"}}]}], " + muxers + "}";
    };
    // The member path that codec errors name, counting from 0.
    const std::string codecPath =
        "\"config\"[0].\"velk_config\".\"stream_processors\"[0].\"outputs\"[0].\"output_codec\".\"codec\": ";
    const struct {
        std::string instance;
        std::string error;  // "" when it is taken
    } cases[] = {
        {"\"path_to_binary\": \"/usr/bin/velk\", \"velk_config\": " + document("h246", input),
         codecPath + "must be \"h264\", \"hevc\" or \"av1\""},
        {"\"path_to_binary\": \"velk\", \"velk_nvcsdk_version\": \"8.2\", \"velk_config\": " +
             document("av1", input),
         codecPath + "must be \"h264\" or \"hevc\" with this engine"},
        {"\"path_to_binary\": \"velk\", \"velk_config\": " + document("h264", "\"inputs\": [{}]"),
         "\"config\"[0].\"velk_config\".\"inputs\"[0].\"url\": missing"},
        {"\"path_to_binary\": \"velk\"", "\"config\"[0].\"velk_config\": must be an object"},
        {"\"path_to_binary\": \"velk\", \"velk_config\": " + document("av1", input), ""},
        {"\"path_to_binary\": \"/opt/other/transcoder\", \"velk_config\": " + document("h246", input), ""},
    };
    for (const auto& c : cases) {
        const std::string data = "{\"config\": [{\"velk_name_id\": \"tv1\", " + c.instance + "}]}";
        // An empty error marks a case that validate must take.
        if (c.error.empty()) {
            EXPECT_NE(validate(data).find("\"success\" : true"), std::string::npos) << c.instance;
        } else {
            EXPECT_EQ(validate(data), refusedAnswer(c.error)) << c.instance;
            EXPECT_EQ(save(data), refusedAnswer(c.error)) << c.instance;
        }
    }
    // No refused case stored anything.
    EXPECT_EQ(getMode("load", _token), jsonAnswer(200, envelopeText(200, "", true)));
}

// Two editors load the same version; the second save made from it is refused with the hash
// stored now, and the first one's list stays. A save without a base is taken as always.
TEST_F(WebApplyTest, SaveFromAnOlderVersionIsAConflict) {
    save("{\"config\": [" + instance("a") + "]}");
    launchStatus();
    // The base is the hash of the list stored by the first save.
    const std::string base = qarnGetMd5String(qarnToJson("[" + instance("a") + "]"));
    const std::string first = "[" + instance("a") + ", " + instance("b") + "]";
    const std::string second = "[" + instance("a") + ", " + instance("c") + "]";
    // A save from the current version is taken.
    EXPECT_EQ(
        save("{\"base_hash\": \"" + base + "\", \"config\": " + first + "}"),
        jsonAnswer(200,
                   "{\n\t\"code\" : 200,\n\t\"response\" : \n\t{\n\t\t\"network\" : false,\n\t\t\"ntp\" : "
                   "false,\n\t\t\"velk\" : true\n\t},\n\t\"success\" : true\n}"));
    launchStatus();
    const std::string stored = svtest::readFile(configFile());
    const std::string current = qarnGetMd5String(qarnToJson(first));
    // A second save made from the same old base gets HTTP 409, with the hash stored now so the
    // editor can reload.
    EXPECT_EQ(save("{\"base_hash\": \"" + base + "\", \"config\": " + second + "}"),
              jsonAnswer(409,
                         "{\n\t\"code\" : 409,\n\t\"response\" : \n\t{\n\t\t\"error\" : \"The stored "
                         "configuration has changed since it was loaded; nothing was stored\",\n\t\t"
                         "\"md5_hash\" : \"" +
                             current + "\"\n\t},\n\t\"success\" : false\n}"));
    // The refused save left the first list on disk and in use.
    EXPECT_EQ(svtest::readFile(configFile()), stored);
    EXPECT_EQ(getMode("load", _token), envelopeAnswer(qarnToJson(first)));
    EXPECT_EQ(_log.count("Save by \"admin\" from 127.0.0.1 made from another version (base md5=" + base +
                         ", md5=" + current + "), not stored"),
              1u);
    EXPECT_TRUE(child("c").pids().empty());
    // A base_hash that is not a string is refused as content.
    EXPECT_EQ(save("{\"base_hash\": 5, \"config\": " + second + "}"),
              refusedAnswer("\"base_hash\": must be a string"));
    // From the current version, or without a base: stored.
    EXPECT_EQ(save("{\"base_hash\": \"" + current + "\", \"config\": " + second + "}").find("409"),
              std::string::npos);
    launchStatus();
    EXPECT_TRUE(child("c").waitForPids(1));
    // A save without a base is taken whatever is stored.
    save("{\"config\": " + first + "}");
    launchStatus();
    EXPECT_EQ(getMode("load", _token), envelopeAnswer(qarnToJson(first)));
}

namespace {

// The JSON writer would rewrite a malformed sequence in a name or a comment:
// such a "save" is refused naming where it is, and nothing is stored.
TEST_F(WebApplyTest, InvalidUtf8IsRefusedNamingTheField) {
    // The data strings hold raw bytes, not percent escapes, and save() encodes them. Each case
    // names where the bad bytes are.
    const struct {
        std::string data;
        const char* field;
    } cases[] = {
        {"{\"config\": [{\"velk_name_id\": \"a\xff\"}]}", "data.config[0].velk_name_id"},
        {"{\"config\": {\"output_muxers\": [{\"comment\": \"caf\xc3\", \"url\": \"udp://x\"}]}}",
         "data.config.output_muxers[0].comment"},
        {"{\"config\": {\"k\xed\xa0\x80\": 1}}", "data.config"},  // a member name holding a surrogate
        {"{\"config\": [] /* \xc0\xaf */}", "data"},              // in a comment
    };
    for (const auto& c : cases) {
        EXPECT_EQ(save(c.data), refusedAnswer(std::string("Invalid UTF-8 in \"") + c.field + "\""))
            << c.field;
    }
    EXPECT_EQ(getMode("load", _token), jsonAnswer(200, envelopeText(200, "", true)));
    // No case created the configuration file.
    EXPECT_NE(access(configFile().c_str(), F_OK), 0);
}

class WebApplySmallDiskTest : public WebApplyTest {
protected:
    // Calls WebApiFixture::SetUp, not WebApplyTest::SetUp, because the mount must be made before
    // startServer, while no other thread runs. The users directory also holds the configuration
    // file, so both are on the small disk.
    void SetUp() override {
        WebApiFixture::SetUp();
        if (!mountSmallDisk(usersDir())) {
            GTEST_SKIP() << "no small file system can be mounted here";
        }
        startServer();
        _token = login();
    }
};

// A "save" that cannot be stored answers the reason; the stored version and
// what runs stay as they were.
TEST_F(WebApplySmallDiskTest, SaveThatCannotBeStoredIsAFailure) {
    const std::string first = "[" + instance("a") + "]";
    ASSERT_EQ(save("{\"config\": " + first + "}").compare(0, 15, "HTTP/1.1 200 OK"), 0);
    launchStatus();
    ASSERT_TRUE(child("a").waitForPids(1));
    const std::string stored = svtest::readFile(configFile());
    fillSmallDisk();
    // The answer names the file and the system's reason, and nothing is applied.
    EXPECT_EQ(save("{\"config\": [" + instance("a") + ", " + instance("b") + "]}"),
              internalError("Writing to \"" + configFile() + "\" was failed : No space left on device"));
    EXPECT_EQ(svtest::readFile(configFile()), stored);
    EXPECT_EQ(getMode("load", _token), envelopeAnswer(qarnToJson(first)));
    // The running instance is untouched, and b was never started.
    EXPECT_EQ(child("a").pids().size(), 1u);
    EXPECT_TRUE(child("b").pids().empty());
    freeSmallDisk();
}

// A reload (SIGHUP) whose document cannot be written back applies nothing,
// says so in one line, and the metrics show it until a reload succeeds.
TEST_F(WebApplySmallDiskTest, ReloadThatCannotBeStoredIsReported) {
    const std::string first = "[" + instance("a") + "]";
    ASSERT_EQ(save("{\"config\": " + first + "}").compare(0, 15, "HTTP/1.1 200 OK"), 0);
    launchStatus();
    const std::string edited = "[" + instance("a") + ", " + instance("b") + "]";
    // The file is edited on disk before the disk is filled.
    svtest::writeFile(configFile(), edited);
    fillSmallDisk();
    // Built from the fixture's objects and the API's launch result, so the reload acts on the same
    // state the API reports.
    ApplyContext context{*_config, *_manager, *_options, *_pool, _api->launchResult()};
    // The reload has to write the document back, and that write fails here.
    reloadConfiguration(context, [] {});
    EXPECT_EQ(_log.count("Config \"" + configFile() +
                         "\" was not applied: it cannot be written back (Writing to \"" + configFile() +
                         "\" was failed : No space left on device)"),
              1u);
    EXPECT_EQ(getMode("load", _token), envelopeAnswer(qarnToJson(first)));
    // The metrics show the failed reload until one succeeds.
    const std::string failed = "\nvelk_config_last_reload_successful 0\n";
    EXPECT_NE(request(get("/metrics")).find(failed), std::string::npos);
    freeSmallDisk();
    // With space free, the same reload applies the edited list and starts b.
    reloadConfiguration(context, [] {});
    EXPECT_EQ(getMode("load", _token), envelopeAnswer(qarnToJson(edited)));
    EXPECT_NE(request(get("/metrics")).find("\nvelk_config_last_reload_successful 1\n"), std::string::npos);
    EXPECT_TRUE(child("b").waitForPids(1));
}

}  // namespace
