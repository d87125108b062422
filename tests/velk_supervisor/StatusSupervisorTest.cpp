// The mode "status" and "/metrics" of the real velk_supervisor program: a
// private bus, stand-in instances, two soft GPUs, HTTP over loopback.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <map>
#include <regex>
#include <sstream>

#include "PrivateBus.h"
#include "PrometheusParser.h"
#include "SupervisorProcess.h"
#include "SupervisorTestKit.h"
#include "WebTestClient.h"

using namespace svtest;
using webtest::bodyOf;
using webtest::parseJson;
using webtest::percentEncoded;

namespace {

// An instance with no steering, which stays running.
const char* const kTalker = R"({"velk_name_id": "talker", "velk_config": {}})";
// Steered to exit with status 0 right after it starts.
const char* const kQuitter = R"({"velk_name_id": "quitter", "velk_config": {"standin": {"exit_status": 0}}})";
// Steered to die by signal 11 (SIGSEGV) 300 ms after it starts, so each restart crashes again.
const char* const kCrasher =
    R"({"velk_name_id": "crasher", "velk_config": {"standin": {"die_by_signal": 11, "exit_after_ms": 300}}})";

class StatusSupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(VELK_SV_STANDIN_BINARY, X_OK) != 0) {
            GTEST_SKIP() << "the stand-in is not built";
        }
        // The starting list: talker and quitter, in that order.
        writeFile(_root.file("config.json"), std::string("[") + kTalker + ", " + kQuitter + "]");
        std::map<std::string, std::string> env = {{"VELK_SV_ROOT_PREFIX", _root.path()},
                                                  {"VELK_SV_PATH_TO_BINARY", VELK_SV_STANDIN_BINARY},
                                                  {"VELK_SV_PRELOAD_LIBRARY", "libc.so.6"},
                                                  {"VELK_STANDIN_REPORT_DIR", _root.path()},
                                                  {"VELK_SV_DEFAULT_PASSWORD", "status-word"},
                                                  {"LD_LIBRARY_PATH", VELK_SV_SOFTNV_DIR},
                                                  {"QARN_SOFT_NVML_DEVICES", "2"}};
        // Listening on port 0 lets the system pick the port; the log goes to supervisor.log, and
        // the working directory is the root.
        _supervisor = std::make_unique<SupervisorProcess>(
            std::vector<std::string>{"--dbus-address=" + _bus.address(), "--nvidia-balancing", "-a",
                                     "127.0.0.1:0", "-c", _root.file("config.json"), "-l" + logPath()},
            env, _root.path());
        std::smatch match;
        // The chosen port is known only from the log line, so the log is read again until it
        // appears; match[1] holds the digits.
        ASSERT_TRUE(waitUntil([&] {
            std::string log = readFile(logPath());
            return std::regex_search(log, match,
                                     std::regex("Starting web server on address 127.0.0.1:([0-9]+)"));
        })) << readFile(logPath());
        _port = static_cast<unsigned short>(std::stoi(match[1]));
        // Logs in with the form fields data[user] and data[password], percent-encoded; the
        // 32-hex-digit token cookie in the answer authorises every later request.
        std::string answer =
            request(webtest::post("/", "data%5Buser%5D=admin&data%5Bpassword%5D=status-word"));
        ASSERT_TRUE(std::regex_search(answer, match, std::regex("token=([0-9a-f]{32});"))) << answer;
        _token = match[1];
    }

    std::string logPath() const { return _root.file("supervisor.log"); }
    std::string request(const std::string& bytes) {
        webtest::Connection connection(_port);
        connection.send(bytes);
        return connection.readAnswer();
    }
    // Returns the "response" member of mode=status, which is iterated as a list of instance
    // objects.
    Json::Value status() {
        return parseJson(bodyOf(request(webtest::get("/?mode=status", "token=" + _token))))["response"];
    }
    // Returns a null value when the name is absent, so field comparisons on it are simply false.
    Json::Value statusOf(const std::string& name) {
        for (const Json::Value& instance : status()) {
            if (instance["velk_name_id"] == name) {
                return instance;
            }
        }
        return Json::Value();
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const Json::Value& instance : status()) {
            out.push_back(instance["velk_name_id"].asString());
        }
        return out;
    }
    // Posts the list wrapped as {"config": ...} and percent-encoded, then polls launchStatus until
    // it stops giving the pending answer; a launch that never finishes does not fail here, because
    // the waitUntil result is ignored.
    void save(const std::string& list) {
        request(webtest::post("/", "mode=save&data=" + percentEncoded("{\"config\": " + list + "}"),
                              "token=" + _token));
        waitUntil([&] {
            return request(webtest::get("/?mode=launchStatus", "token=" + _token)) !=
                   webtest::pendingAnswer();
        });
    }

    TempDir _root;
    PrivateBus _bus;
    std::unique_ptr<SupervisorProcess> _supervisor;
    unsigned short _port = 0;
    std::string _token;
};

TEST_F(StatusSupervisorTest, StatesThroughACrashLoopARestartAndARemovalAgreeWithTheMetrics) {
    // Quitter ends with status 0 soon after it starts, while talker stays up.
    ASSERT_TRUE(waitUntil([&] {
        return statusOf("talker")["state"] == "running" && statusOf("quitter")["state"] == "exited";
    })) << status();
    EXPECT_EQ(names(), (std::vector<std::string>{"talker", "quitter"}));
    Json::Value talker = statusOf("talker");
    EXPECT_GT(talker["pid"].asInt(), 0);
    // With balancing on, talker gets one of the two soft devices.
    EXPECT_TRUE(talker["gpu"] == "00000000:01:00.0" || talker["gpu"] == "00000000:02:00.0") << talker;
    Json::Value quitter = statusOf("quitter");
    // An exited instance has pid 0, exit status 0, and is not restarted.
    EXPECT_EQ(quitter["pid"], 0);
    EXPECT_EQ(quitter["last_end"]["exit_status"], 0);
    EXPECT_EQ(quitter["last_end"]["restarted"], false);

    // The exposition parses strictly and says what the status says.
    prom::Exposition m;
    // The metrics are polled until talker's thread count is positive, because the earliest scrapes
    // can come before its figures arrive.
    ASSERT_TRUE(waitUntil([&] {
        m = prom::parse(bodyOf(request(webtest::get("/metrics"))));
        return m.value("velk_instance_threads", {{"name", "talker"}}) > 0;
    }));
    EXPECT_EQ(m.value("velk_instance_up", {{"name", "talker"}}), 1);
    EXPECT_EQ(m.value("velk_instance_up", {{"name", "quitter"}}), 0);
    EXPECT_EQ(m.value("velk_instance_state", {{"name", "quitter"}, {"state", "exited"}}), 1);
    EXPECT_EQ(m.value("velk_instance_last_exit_status", {{"name", "quitter"}}), 0);
    // A running instance that never ended has no last-exit-status series at all.
    EXPECT_FALSE(m.has("velk_instance_last_exit_status", {{"name", "talker"}}));
    EXPECT_GT(m.value("velk_instance_resident_memory_bytes", {{"name", "talker"}}), 0);
    Json::Value stat = parseJson(bodyOf(request(webtest::get("/stat.json"))));
    ASSERT_EQ(stat["hardware"].size(), 2u);
    // The gpu label is the device index and pci_id comes from the matching "/stat.json" entry;
    // memory total and utilisation must equal that entry's figures.
    for (unsigned gpu = 0; gpu < 2; ++gpu) {
        std::map<std::string, std::string> labels = {{"gpu", std::to_string(gpu)},
                                                     {"pci_id", stat["hardware"][gpu]["pciid"].asString()}};
        EXPECT_EQ(m.value("velk_gpu_memory_total_bytes", labels),
                  stat["hardware"][gpu]["mem"]["total"].asDouble());
        EXPECT_EQ(m.value("velk_gpu_utilization_percent", labels), stat["hardware"][gpu]["cuda"].asDouble());
    }

    // A crashing instance is started again and again; the count and the last end show it.
    save(std::string("[") + kTalker + ", " + kCrasher + "]");
    // Saving a list with the crasher replaces quitter, and the wait lasts until the crasher has
    // been restarted at least twice.
    ASSERT_TRUE(waitUntil([&] { return statusOf("crasher")["restarts"].asUInt() >= 2; })) << status();
    Json::Value crasher = statusOf("crasher");
    EXPECT_EQ(crasher["last_end"]["signal"], "SIGSEGV") << crasher;
    // An end by signal has a null exit_status and names the signal instead.
    EXPECT_EQ(crasher["last_end"]["exit_status"], Json::Value()) << crasher;
    EXPECT_EQ(crasher["last_end"]["restarted"], true) << crasher;
    EXPECT_EQ(names(), (std::vector<std::string>{"talker", "crasher"}));
    // After five quick restarts the crash loop backs off: no process while the next start waits.
    ASSERT_TRUE(waitUntil([&] {
        crasher = statusOf("crasher");
        return crasher["state"] == "backoff";
    })) << status();
    EXPECT_EQ(crasher["pid"], 0) << crasher;
    EXPECT_GE(crasher["restarts"].asUInt(), 5u) << crasher;
    ASSERT_TRUE(waitUntil([&] {
        m = prom::parse(bodyOf(request(webtest::get("/metrics"))));
        return m.value("velk_instance_state", {{"name", "crasher"}, {"state", "backoff"}}) == 1;
    }));
    EXPECT_EQ(m.value("velk_instance_up", {{"name", "crasher"}}), 0);
    // For a death by signal, the metric reports 128 plus the signal number, here 128 + 11 = 139.
    EXPECT_EQ(m.value("velk_instance_last_exit_status", {{"name", "crasher"}}), 128 + 11);
    // Without a process it is not asked for statistics, so "/stat.json" logs
    // nothing about it however often it is polled (at most once, should a
    // poll meet it starting).
    auto statisticsErrors = [&] {
        // Counts log messages that start with "Error while getting statistics" and name the
        // crasher.
        size_t n = 0;
        for (const auto& message : LogCapture::messagesOf(logPath())) {
            n += message.rfind("Error while getting statistics", 0) == 0 &&
                 message.find("Velk \"crasher\"") != std::string::npos;
        }
        return n;
    };
    const size_t errorsBefore = statisticsErrors();
    for (int poll = 0; poll < 3; ++poll) {
        // "HTTP/1.1 200 OK" is 15 characters, so each poll must answer 200.
        EXPECT_EQ(request(webtest::get("/stat.json")).compare(0, 15, "HTTP/1.1 200 OK"), 0);
    }
    // Both counts are read from the same growing log, so the difference cannot be negative.
    EXPECT_LE(statisticsErrors() - errorsBefore, 1u);

    // A restart request.
    const int before = statusOf("talker")["pid"].asInt();
    // A restart is requested by name with mode=restart.
    request(webtest::post("/", "mode=restart&velkName=talker", "token=" + _token));
    // Waits until talker is counted as restarted once and runs under a new, positive pid.
    ASSERT_TRUE(waitUntil([&] {
        Json::Value t = statusOf("talker");
        return t["restarts"].asUInt() == 1u && t["pid"].asInt() > 0 && t["pid"].asInt() != before;
    })) << status();
    // The new process must have its signal handlers before the next save sends
    // it SIGHUP; it has them once it is on the bus.
    const int after = statusOf("talker")["pid"].asInt();
    // Scans talker's report for an "on_bus" line carrying the new pid.
    ASSERT_TRUE(waitUntil([&] {
        std::istringstream report(readFile(_root.file("talker.jsonl")));
        for (std::string line; std::getline(report, line);) {
            Json::Value event = parseJson(line);
            if (event["event"] == "on_bus" && event["pid"].asInt() == after) {
                return true;
            }
        }
        return false;
    }));

    // A removal: gone once reaped, from the status and the metrics.
    save(std::string("[") + kTalker + "]");
    // The removal is done once status lists only talker.
    ASSERT_TRUE(waitUntil([&] { return names() == std::vector<std::string>{"talker"}; })) << status();
    m = prom::parse(bodyOf(request(webtest::get("/metrics"))));
    EXPECT_FALSE(m.has("velk_instance_up", {{"name", "crasher"}}));
    // Talker's earlier restart still counts after the save.
    EXPECT_EQ(m.value("velk_instance_restarts_total", {{"name", "talker"}}), 1);

    // SIGTERM must end the supervisor with status 0.
    kill(_supervisor->pid(), SIGTERM);
    EXPECT_EQ(_supervisor->waitExit(), 0) << readFile(logPath());
}

// The supervisor asks its instances on its own schedule: one whose progress
// stops and one that stops answering are ended and started again, with their
// reason, within their stall timeout and a few seconds; one that progresses
// is left alone.
TEST_F(StatusSupervisorTest, StalledInstancesAreStartedAgainWithTheirReason) {
    typedef std::chrono::steady_clock Clock;
    save(R"([{"velk_name_id": "steady", "stall_timeout": 2,
               "velk_config": {"standin": {"progress": {"per_second": 25}}}},
              {"velk_name_id": "stuck", "stall_timeout": 2,
               "velk_config": {"standin": {"progress": {"per_second": 25, "stop_after_ms": 500}}}},
              {"velk_name_id": "frozen", "stall_timeout": 2,
               "velk_config": {"standin": {"freeze_after_ms": 500}}}])");
    // The expected end reason for each instance that must stall; "steady" is absent because it
    // must never end.
    const std::map<std::string, std::string> reasons = {{"stuck", "Velk stalled: no encoded picture for 2 s"},
                                                        {"frozen", "Velk does not answer for 2 s"}};
    // Each stalls 0.5 s after it has its configuration; seen from here, no earlier than we see the fetch.
    std::map<std::string, Clock::time_point> configured, ended;
    // For each instance, records the moment its report first shows a config event and the moment
    // status first shows a last end; the wait lasts until both have ended.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& item : reasons) {
            const std::string& name = item.first;
            if (!configured.count(name) &&
                readFile(_root.file(name + ".jsonl")).find("\"config\"") != std::string::npos) {
                configured[name] = Clock::now();
            }
            if (!ended.count(name) && !statusOf(name)["last_end"].isNull()) {
                ended[name] = Clock::now();
            }
        }
        return ended.size() == reasons.size();
    })) << status();
    for (const auto& [name, reason] : reasons) {
        ASSERT_TRUE(configured.count(name)) << name;
        // The bound is 500 ms until the stall, plus the 2000 ms stall timeout, plus 5000 ms of
        // slack, 7.5 s in all.
        EXPECT_LE(ended[name] - configured[name], std::chrono::milliseconds(500 + 2000 + 5000)) << name;
        Json::Value instance = statusOf(name);
        EXPECT_EQ(instance["last_end"]["text"], reason) << instance;
        EXPECT_EQ(instance["last_end"]["signal"], "SIGKILL") << instance;
        EXPECT_EQ(instance["last_end"]["restarted"], true) << instance;
        EXPECT_EQ(instance["unplanned_restarts"], 1) << instance;
        // Counts messages that start with the reason and " (pid=" and end with "(name_id=<name>)";
        // the 10 is the length of "(name_id=" plus ")", and the size check keeps compare's start
        // position inside the message.
        size_t logged = 0;
        for (const std::string& message : LogCapture::messagesOf(logPath())) {
            logged += message.rfind(reason + " (pid=", 0) == 0 && message.size() > name.size() + 10 &&
                      message.compare(message.size() - name.size() - 10, std::string::npos,
                                      "(name_id=" + name + ")") == 0;
        }
        EXPECT_EQ(logged, 1u) << readFile(logPath());
    }
    prom::Exposition m = prom::parse(bodyOf(request(webtest::get("/metrics"))));
    // Each stalled instance counts one stall, and the progressing one counts none.
    EXPECT_EQ(m.value("velk_instance_stalls_total", {{"name", "stuck"}}), 1);
    EXPECT_EQ(m.value("velk_instance_stalls_total", {{"name", "frozen"}}), 1);
    EXPECT_EQ(m.value("velk_instance_stalls_total", {{"name", "steady"}}), 0);
    Json::Value steady = statusOf("steady");
    EXPECT_EQ(steady["restarts"], 0) << steady;
    EXPECT_TRUE(steady["last_end"].isNull()) << steady;

    kill(_supervisor->pid(), SIGTERM);
    EXPECT_EQ(_supervisor->waitExit(), 0) << readFile(logPath());
}

// A channel's own figures reach "/metrics" from the scheduled rounds, with its
// configured frame rate and which source is on air, for its current process.
TEST_F(StatusSupervisorTest, ChannelFiguresReachTheMetrics) {
    save(std::string("[") + kTalker + R"(, {"velk_name_id": "channel",
               "velk_config": {
                 "stream_processors": [{"input": 0, "backup_inputs": [1],
                                        "outputs": [{"id": "hd", "output_codec": {"framerate": 25}}]}],
                 "standin": {"statistics": {
                   "progress": 700,
                   "outputs": [{"id": "hd", "fps": 11.5, "bitrate": 2500000, "frames": 700, "dropped": 2}],
                   "inputs": [{"state": "reconnecting", "reconnects": 3, "errors": 1},
                              {"state": "connected", "reconnects": 0, "errors": 0}],
                   "muxers": [{"bytes": 4096, "errors": 0}],
                   "processors": [{"id": 0, "on_air": 1, "switches": 1}]}}}}])");
    ASSERT_TRUE(waitUntil([&] { return statusOf("talker")["state"] == "running"; }));
    prom::Exposition m;
    ASSERT_TRUE(waitUntil([&] {
        m = prom::parse(bodyOf(request(webtest::get("/metrics"))));
        // Channel figures appear only after a scheduled statistics round, so the metrics are
        // polled until the progress series exists.
        return m.has("velk_instance_progress_total", {{"name", "channel"}});
    })) << bodyOf(request(webtest::get("/metrics")));
    EXPECT_EQ(m.value("velk_instance_statistics_answered", {{"name", "channel"}}), 1);
    EXPECT_EQ(m.value("velk_instance_progress_total", {{"name", "channel"}}), 700);
    EXPECT_EQ(m.value("velk_output_frames_per_second", {{"name", "channel"}, {"output", "hd"}}), 11.5);
    // The target frame rate comes from the configured framerate of 25, not from the reported
    // statistics.
    EXPECT_EQ(m.value("velk_output_target_frames_per_second", {{"name", "channel"}, {"output", "hd"}}), 25);
    EXPECT_EQ(m.value("velk_output_dropped_packets_total", {{"name", "channel"}, {"output", "hd"}}), 2);
    EXPECT_EQ(m.value("velk_input_state", {{"name", "channel"}, {"input", "0"}, {"state", "reconnecting"}}),
              1);
    EXPECT_EQ(m.value("velk_input_reconnects_total", {{"name", "channel"}, {"input", "0"}}), 3);
    EXPECT_EQ(m.value("velk_muxer_bytes_total", {{"name", "channel"}, {"muxer", "0"}}), 4096);
    // on_air 1 names input 1, the processor's backup input, so the source label is "backup".
    EXPECT_EQ(m.value("velk_processor_on_air_source",
                      {{"name", "channel"}, {"processor", "0"}, {"source", "backup"}}),
              1);
    EXPECT_EQ(m.value("velk_processor_switches_total", {{"name", "channel"}, {"processor", "0"}}), 1);
    // The talker answers without channel figures: counted as answering, nothing more.
    EXPECT_EQ(m.value("velk_instance_statistics_answered", {{"name", "talker"}}), 1);
    EXPECT_FALSE(m.has("velk_instance_progress_total", {{"name", "talker"}}));

    kill(_supervisor->pid(), SIGTERM);
    EXPECT_EQ(_supervisor->waitExit(), 0) << readFile(logPath());
}

// What an instance wrote to its standard error is in the supervisor's log
// under its name; its last error line is the reason of a failed end, and the
// Log view shows those lines, newest first, when it has no files of its own.
TEST_F(StatusSupervisorTest, TheLastErrorLineIsTheReasonOfAFailedEnd) {
    save(R"([{"velk_name_id": "typo", "velk_config": {"standin": {"exit_status": 1, "stderr":
               "Opening the document\n2026-12-13 18:00:00.000 [ERR] [VelkConfig.cpp:45] \"codec\": must be \"h264\", \"hevc\" or \"av1\"\nBye"}}}])");
    Json::Value typo;
    ASSERT_TRUE(waitUntil([&] {
        typo = statusOf("typo");
        // Waits until the end text is something other than the generic "Failured exit." text.
        return typo["state"] == "exited" && typo["last_end"]["text"] != "Failured exit.";
    })) << status();
    // The reason is the message part of the last [ERR] line, without its timestamp, level and
    // source prefix.
    EXPECT_EQ(typo["last_end"]["text"], "\"codec\": must be \"h264\", \"hevc\" or \"av1\"") << typo;
    EXPECT_EQ(typo["last_end"]["exit_status"], 1);
    // Each standard-error line appears once in the supervisor's log, prefixed with the instance
    // name and ": ".
    EXPECT_EQ(LogCapture::countIn(logPath(),
                                  "typo: 2026-12-13 18:00:00.000 [ERR] [VelkConfig.cpp:45] \"codec\": "
                                  "must be \"h264\", \"hevc\" or \"av1\""),
              1u)
        << readFile(logPath());
    EXPECT_EQ(LogCapture::countIn(logPath(), "typo: Opening the document"), 1u);
    Json::Value log =
        parseJson(bodyOf(request(webtest::get("/?mode=getLog&velkName=typo", "token=" + _token))));
    // With no files of its own, getLog shows the standard-error lines newest first, so "Bye",
    // written last, comes first.
    EXPECT_EQ(
        log["response"]["error_output"]["lines"],
        parseJson(
            R"(["Bye", "2026-12-13 18:00:00.000 [ERR] [VelkConfig.cpp:45] \"codec\": must be \"h264\", \"hevc\" or \"av1\"", "Opening the document"])"))
        << log;
    EXPECT_EQ(log["response"]["error_output"]["newest_first"], true) << log;

    kill(_supervisor->pid(), SIGTERM);
    EXPECT_EQ(_supervisor->waitExit(), 0) << readFile(logPath());
}

}  // namespace
