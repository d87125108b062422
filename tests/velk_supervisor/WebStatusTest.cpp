// The operator's read-outs: the mode "status", "/metrics" and the console's
// files, over a real listener and a real process manager with TestChild
// instances.
#include <qarn/NSTime.h>
#include <qarn/QarnJson.h>

#include <fstream>
#include <sstream>

#include "PrometheusParser.h"
#include "WebApiFixture.h"
#include "web/PrometheusText.h"

using namespace webtest;

namespace {

// Reads a console file from VELK_SV_CONSOLE_DIR as raw bytes. A file that cannot be opened leaves
// the stream empty, so the result is an empty string, and the console test rejects that before it
// compares anything.
std::string sourceFile(const std::string& name) {
    std::ifstream in(std::string(VELK_SV_CONSOLE_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test starts with a running listener and a logged-in session. The helpers below go through
// the HTTP API with that session's token, except metrics(), which sends none.
class WebStatusTest : public WebApiFixture {
protected:
    // The base SetUp runs first and login comes last, once the server is started. Every helper
    // that needs authorisation passes the token that login returns.
    void SetUp() override {
        WebApiFixture::SetUp();
        startServer();
        _token = login();
    }

    // Splits the names on whitespace and builds one entry per name with an empty velk_config. For
    // example, "a b" posts {"config": [{"velk_name_id": "a", "velk_config": {}}, {"velk_name_id":
    // "b", "velk_config": {}}]} as the percent-encoded data field. An empty string posts an empty
    // list, and list order becomes the order that status reports.
    void save(const std::string& names) {
        std::string list;
        std::istringstream in(names);
        for (std::string name; in >> name;) {
            // The separator goes only before the second and later entries, because the list is
            // still empty while the first one is added.
            list += (list.empty() ? "" : ", ") + std::string("{\"velk_name_id\": \"") + name +
                    "\", \"velk_config\": {}}";
        }
        postMode("save", "data=" + percentEncoded("{\"config\": [" + list + "]}"), _token);
        launchStatusWhenDone(_token);  // waits for the apply
    }
    // The argument is in microseconds, so 3600 * 1000000LL is one hour and 0 ends the period at
    // once. The change is made while holding the manager's mutex, because the running server reads
    // the same manager.
    void setStartingPeriod(int64_t us) {
        QarnLock lock(_manager->mutex());
        _manager->setStartingPeriod(us);
    }
    // Returns only the "response" array of the status mode's envelope, in configuration order.
    Json::Value status() { return qarnToJson(bodyOf(getMode("status", _token)))["response"]; }
    // Looks up an instance by velk_name_id with a linear search. It returns a null value when the
    // name is absent, and the removal check compares against that null.
    Json::Value statusOf(const std::string& name) {
        for (const Json::Value& instance : status()) {
            if (instance["velk_name_id"] == name) {
                return instance;
            }
        }
        return Json::Value();
    }
    // Polls the status mode over HTTP until the named instance reports the state. It returns false
    // if waitUntil gives up first.
    bool waitForState(const std::string& name, const std::string& state) {
        return svtest::waitUntil([&] { return statusOf(name)["state"] == state; });
    }
    // Fetches /metrics without a token and parses the exposition text, so the tests can look up
    // samples by family name and labels.
    prom::Exposition metrics() { return prom::parse(bodyOf(request(get("/metrics")))); }
    // Opens the files through which the named child takes its action and records its pids, inside
    // the fixture's temporary directory.
    svtest::ChildFiles child(const std::string& name) const { return svtest::ChildFiles(_dir.path(), name); }

    std::string _token;
};

// An instance's status as the answer must carry it; times are taken from
// `actual` after checking that they lie between `from` and now. `restarts`:
// {planned, unplanned}.
Json::Value expectedStatus(const Json::Value& actual, const std::string& name, const char* state, pid_t pid,
                           std::pair<unsigned, unsigned> restarts, const Json::Value& lastEnd, int64_t from) {
    // The time is read after `actual` was fetched, so every time in it must be at most this value.
    const int64_t now = NSTime::now().toTimeT();
    Json::Value expected(Json::objectValue);
    expected["velk_name_id"] = name;
    expected["state"] = state;
    expected["pid"] = pid;
    // These are the values for an instance without a process. They are replaced below only when a
    // pid is expected.
    expected["start_time"] = Json::Value();
    expected["uptime"] = 0;
    // Times change from run to run, so each one is first checked to lie in range and then copied
    // from `actual`. The final comparison then checks every other field exactly.
    if (pid > 0) {
        EXPECT_GE(actual["start_time"].asInt64(), from) << actual;
        EXPECT_LE(actual["start_time"].asInt64(), now) << actual;
        // Uptime cannot exceed the time since the test began. For example, from = 1000 and now =
        // 1005 allow at most 5.
        EXPECT_LE(actual["uptime"].asInt64(), now - from) << actual;
        expected["start_time"] = actual["start_time"];
        expected["uptime"] = actual["uptime"];
    }
    // The total is the sum of the pair. For example, {0, 1} for a crash restart gives restarts 1,
    // planned 0 and unplanned 1.
    expected["restarts"] = restarts.first + restarts.second;
    expected["planned_restarts"] = restarts.first;
    expected["unplanned_restarts"] = restarts.second;
    expected["last_end"] = lastEnd;
    // A null lastEnd means the process never ended, and no time is checked. An object gets its
    // time range-checked and copied.
    if (lastEnd.isObject()) {
        EXPECT_GE(actual["last_end"]["time"].asInt64(), from) << actual;
        EXPECT_LE(actual["last_end"]["time"].asInt64(), now) << actual;
        expected["last_end"]["time"] = actual["last_end"]["time"];
    }
    expected["next_start"] = Json::Value();
    if (std::string(state) == "backoff") {
        // The delayed start: now or later, within the longest back-off.
        EXPECT_GE(actual["next_start"].asInt64(), from) << actual;
        EXPECT_LE(actual["next_start"].asInt64(), now + 31) << actual;
        expected["next_start"] = actual["next_start"];
    }
    expected["gpu"] = "";
    // Memory and thread counts are taken unchecked here. The metrics checks require resident
    // memory above zero.
    expected["resident_memory"] = actual["resident_memory"];
    expected["threads"] = actual["threads"];
    expected["bus"] = Json::Value();  // no bus here
    expected["older_program"] = false;
    return expected;
}

// Builds the expected last_end object. Only one of exitStatus and signal is set: exit 19 gives
// exit_status 19 with a null signal, while a SIGSEGV gives a null exit_status. expectedStatus
// overwrites the time with the checked one from the answer.
Json::Value lastEnd(const Json::Value& exitStatus, const Json::Value& signal, const std::string& text,
                    bool restarted) {
    Json::Value end(Json::objectValue);
    end["exit_status"] = exitStatus;
    end["signal"] = signal;
    end["time"] = 0;
    end["text"] = text;
    end["restarted"] = restarted;
    return end;
}

TEST_F(WebStatusTest, StatusFollowsCrashesRestartsAndRemoval) {
    // Taken before anything starts, so every start, end and next-start time in the answers must be
    // at least this value.
    const int64_t from = NSTime::now().toTimeT();
    // With no instances, the answer is compared as exact text, including the tab indentation and
    // key order of the JSON writer.
    EXPECT_EQ(getMode("status", _token),
              jsonAnswer(200,
                         "{\n\t\"code\" : 200,\n\t\"response\" : [],\n\t\"success\" "
                         ": true\n}"));
    // The same mode without a token gets the unauthorized answer, not the empty list.
    EXPECT_EQ(request(get("/?mode=status")), unauthorizedAnswer());

    // crasher kills itself with signal 11, nvenc exits with status 19, and done exits with status
    // 0.
    child("crasher").setAction("signal 11");
    child("nvenc").setAction("exit 19");
    child("done").setAction("exit 0");
    // A one-hour starting period keeps every live process in "starting" for the whole snapshot
    // below.
    setStartingPeriod(3600 * 1000000LL);
    save("steady crasher nvenc done");
    // Two pids mean the child ended once and was started again. done ends with status 0 and is not
    // restarted, which shows below as pid 0 and restarted false.
    ASSERT_TRUE(child("crasher").waitForPids(2));
    ASSERT_TRUE(child("nvenc").waitForPids(2));
    ASSERT_TRUE(waitForState("done", "exited"));
    ASSERT_TRUE(child("steady").waitForPids(1));

    // Configuration order, the new processes "starting" within the period.
    const std::string answer = getMode("status", _token);
    // `all` is parsed from the same answer that is compared as text at the end, so the copied
    // times match exactly.
    Json::Value all = qarnToJson(bodyOf(answer))["response"];
    ASSERT_EQ(all.size(), 4u) << all;
    Json::Value expected(Json::arrayValue);
    expected.append(
        expectedStatus(all[0], "steady", "starting", child("steady").pids()[0], {0, 0}, Json::Value(), from));
    expected.append(expectedStatus(all[1], "crasher", "starting", child("crasher").pids()[1], {0, 1},
                                   lastEnd(Json::Value(), "SIGSEGV", "", true), from));
    expected.append(expectedStatus(all[2], "nvenc", "starting", child("nvenc").pids()[1], {0, 1},
                                   lastEnd(19, Json::Value(), "Detected NVENC fatal error.", true), from));
    expected.append(
        expectedStatus(all[3], "done", "exited", 0, {0, 0}, lastEnd(0, Json::Value(), "", false), from));
    Json::Value envelope(Json::objectValue);
    envelope["code"] = 200;
    envelope["response"] = expected;
    envelope["success"] = true;
    // The comparison covers the whole HTTP answer text, so field order, formatting and the
    // envelope's code and success fields are checked too.
    EXPECT_EQ(answer, jsonAnswer(200, qarnToString(envelope)));

    // Past the starting period; a restart request shows in the count and the last end.
    setStartingPeriod(0);
    // No wait is needed after ending the period: the very next status read already reports
    // "running".
    EXPECT_EQ(statusOf("steady")["state"], "running");
    // An operator's restart counts as planned, {1, 0}. Its last end is exit status 0 with
    // restarted true.
    postMode("restart", "velkName=steady", _token);
    ASSERT_TRUE(child("steady").waitForPids(2));
    ASSERT_TRUE(svtest::waitUntil([&] { return statusOf("steady")["restarts"] == 1; }));
    Json::Value steady = statusOf("steady");
    EXPECT_EQ(qarnToString(steady),
              qarnToString(expectedStatus(steady, "steady", "running", child("steady").pids()[1], {1, 0},
                                          lastEnd(0, Json::Value(), "", true), from)));

    // A removed instance is "stopping" until reaped, then gone; a configured
    // one that had exited is started again by the apply.
    save("steady crasher done");
    // The count drops to 3 only once nvenc is reaped and removed, so the null check that follows
    // is reliable.
    ASSERT_TRUE(svtest::waitUntil([&] { return status().size() == 3u; })) << status();
    EXPECT_EQ(statusOf("nvenc"), Json::Value());
    ASSERT_TRUE(child("done").waitForPids(2));
    // Asked for (the list brought it back): planned, as the operator's restart above.
    EXPECT_EQ(statusOf("done")["restarts"], 1);
    EXPECT_EQ(statusOf("done")["planned_restarts"], 1);
    EXPECT_EQ(statusOf("done")["state"], "running");

    // The metrics say what the status says.
    prom::Exposition m;
    // Polls until the newly started done process has been sampled with one thread, so the snapshot
    // below covers every instance's current process.
    ASSERT_TRUE(svtest::waitUntil([&] {
        m = metrics();
        return m.value("velk_instance_threads", {{"name", "done"}}) == 1;
    }));
    // Every remaining instance is running, so each must show up = 1, state "running" = 1 and
    // "exited" = 0. Its restart counters must equal the status fields.
    for (const Json::Value& instance : status()) {
        const std::string name = instance["velk_name_id"].asString();
        EXPECT_EQ(m.value("velk_instance_up", {{"name", name}}), 1) << name;
        EXPECT_EQ(m.value("velk_instance_state", {{"name", name}, {"state", "running"}}), 1) << name;
        EXPECT_EQ(m.value("velk_instance_state", {{"name", name}, {"state", "exited"}}), 0) << name;
        EXPECT_EQ(m.value("velk_instance_restarts_total", {{"name", name}}), instance["restarts"].asDouble());
        EXPECT_EQ(m.value("velk_instance_unplanned_restarts_total", {{"name", name}}),
                  instance["unplanned_restarts"].asDouble())
            << name;
        EXPECT_EQ(m.value("velk_instance_planned_restarts_total", {{"name", name}}),
                  instance["planned_restarts"].asDouble())
            << name;
        EXPECT_GT(m.value("velk_instance_resident_memory_bytes", {{"name", name}}), 0) << name;
        // crasher last ended by signal 11, giving 128 + 11 = 139. steady and done last ended with
        // exit status 0.
        EXPECT_EQ(m.value("velk_instance_last_exit_status", {{"name", name}}),
                  name == "crasher" ? 128 + 11 : 0);
    }
    // A removed instance has no series at all, not a zero.
    EXPECT_FALSE(m.has("velk_instance_up", {{"name", "nvenc"}}));
}

// An instance whose program cannot be started, with force restart, loops until
// the crash-loop back-off holds it: no process while it waits.
TEST_F(WebStatusTest, CrashLoopShowsAsBackoff) {
    const int64_t from = NSTime::now().toTimeT();
    // The binary path does not exist, and force_restart makes every failed start be retried until
    // the back-off holds the instance.
    postMode("save",
             "data=" + percentEncoded(R"({"config": [{"velk_name_id": "looper", "velk_config": {}, )"
                                      R"("path_to_binary": "/nonexistent/transcoder", "force_restart": true}]})"),
             _token);
    Json::Value looper;
    ASSERT_TRUE(svtest::waitUntil([&] {
        looper = statusOf("looper");
        return looper["state"] == "backoff";
    })) << looper;
    // At least five failed starts happen before the back-off holds the instance. All of them count
    // as unplanned, as the expectation below shows.
    EXPECT_GE(looper["restarts"].asUInt(), 5u) << looper;
    // The launch result says why it did not start instead of a pid that is gone.
    EXPECT_EQ(getMode("launchStatus", _token),
              jsonAnswer(200,
                         "{\n\t\"code\" : 200,\n\t\"response\" : \n\t{\n\t\t\"looper\" : \"Failed to execute "
                         "velk process, No such file or directory\"\n\t},\n\t\"success\" : true\n}"));
    // In back-off there is no process, so pid is 0 and start_time is null. The last end carries
    // exit status 1 and the error text of the failed exec.
    EXPECT_EQ(
        qarnToString(looper),
        qarnToString(expectedStatus(
            looper, "looper", "backoff", 0, {0, looper["restarts"].asUInt()},
            lastEnd(1, Json::Value(), "Failed to execute velk process, No such file or directory", true),
            from)));
    prom::Exposition m;
    // Polls until the metrics also show the back-off state. The metrics can be sampled apart from
    // the status mode.
    ASSERT_TRUE(svtest::waitUntil([&] {
        m = metrics();
        return m.value("velk_instance_state", {{"name", "looper"}, {"state", "backoff"}}) == 1;
    }));
    // up is 0 while the instance has no process, and the last exit status metric repeats the 1
    // from last_end.
    EXPECT_EQ(m.value("velk_instance_up", {{"name", "looper"}}), 0);
    EXPECT_EQ(m.value("velk_instance_last_exit_status", {{"name", "looper"}}), 1);
}

// The watchdog's ceiling of each instance that has one, for alerts before it kills.
TEST_F(WebStatusTest, MetricsCarryTheResidentMemoryCeiling) {
    // Only "capped" sets max_rss_memory, as 3000000000 bytes.
    postMode("save",
             "data=" + percentEncoded(
                           R"({"config": [{"velk_name_id": "capped", "velk_config": {}, )"
                           R"("max_rss_memory": 3000000000}, {"velk_name_id": "free", "velk_config": {}}]})"),
             _token);
    // Waits for the apply, so a single metrics read suffices.
    launchStatusWhenDone(_token);
    prom::Exposition m = metrics();
    EXPECT_EQ(m.value("velk_instance_resident_memory_limit_bytes", {{"name", "capped"}}), 3e9);
    // An instance without a ceiling has no limit series, rather than a zero.
    EXPECT_FALSE(m.has("velk_instance_resident_memory_limit_bytes", {{"name", "free"}}));
}

// With no instances and no GPUs, every family still carries its HELP and TYPE lines, in a fixed
// order, but has no samples.
TEST_F(WebStatusTest, MetricsWithoutInstancesOrGpusAreExact) {
    std::string answer = request(get("/metrics"));
    prom::Exposition m = prom::parse(bodyOf(answer));
    // Values that change between runs are taken from the parsed answer and formatted back through
    // formatValue. The string comparison is then exact for everything else.
    auto value = [&](const char* name) { return PrometheusText::formatValue(m.value(name)); };
    const std::string body =
        "# HELP velk_supervisor_uptime_seconds Seconds since the supervisor started.\n"
        "# TYPE velk_supervisor_uptime_seconds gauge\n"
        "velk_supervisor_uptime_seconds " +
        value("velk_supervisor_uptime_seconds") +
        "\n"
        "# HELP velk_supervisor_build_info The supervisor's build and the firmware version; always 1.\n"
        "# TYPE velk_supervisor_build_info gauge\n"
        // The release "-v" answers.
        "velk_supervisor_build_info{version=\"4.3.4\",build=\"1865\",firmware=\"alpha\"} 1\n"
        "# HELP velk_config_last_reload_successful 0 when the last reload of the configuration file was "
        "refused or could not be stored, else 1.\n"
        "# TYPE velk_config_last_reload_successful gauge\n"
        "velk_config_last_reload_successful 1\n"
        "# HELP velk_host_cpu_usage_percent Host CPU usage at the last sample, percent.\n"
        "# TYPE velk_host_cpu_usage_percent gauge\n"
        "velk_host_cpu_usage_percent " +
        value("velk_host_cpu_usage_percent") +
        "\n"
        "# HELP velk_host_memory_free_bytes Free host memory.\n"
        "# TYPE velk_host_memory_free_bytes gauge\n"
        "velk_host_memory_free_bytes " +
        value("velk_host_memory_free_bytes") +
        "\n"
        "# HELP velk_host_memory_total_bytes Host memory in all.\n"
        "# TYPE velk_host_memory_total_bytes gauge\n"
        "velk_host_memory_total_bytes " +
        value("velk_host_memory_total_bytes") +
        "\n"
        "# HELP velk_instance_up 1 while the instance's process is starting or running, else 0.\n"
        "# TYPE velk_instance_up gauge\n"
        "# HELP velk_instance_state 1 for the instance's current state, 0 for the others.\n"
        "# TYPE velk_instance_state gauge\n"
        "# HELP velk_instance_unplanned_restarts_total Times the restart policy started the instance again "
        "(a "
        "crash, a watchdog kill, a failure) since the supervisor started.\n"
        "# TYPE velk_instance_unplanned_restarts_total counter\n"
        "# HELP velk_instance_planned_restarts_total Times the instance was started again because it was "
        "asked "
        "to (a restart, a changed instance) since the supervisor started.\n"
        "# TYPE velk_instance_planned_restarts_total counter\n"
        "# HELP velk_instance_stalls_total Times the instance's process was ended and started again because "
        "it "
        "made no progress or did not answer for its stall timeout, since the supervisor started.\n"
        "# TYPE velk_instance_stalls_total counter\n"
        "# HELP velk_instance_restarts_total Times the instance was started again since the supervisor "
        "started.\n"
        "# TYPE velk_instance_restarts_total counter\n"
        "# HELP velk_instance_resident_memory_bytes Resident memory of the instance's process at the last "
        "sample.\n"
        "# TYPE velk_instance_resident_memory_bytes gauge\n"
        "# HELP velk_instance_resident_memory_limit_bytes Resident-memory ceiling above which the supervisor "
        "kills the instance; absent without one.\n"
        "# TYPE velk_instance_resident_memory_limit_bytes gauge\n"
        "# HELP velk_instance_threads Threads of the instance's process at the last sample.\n"
        "# TYPE velk_instance_threads gauge\n"
        "# HELP velk_instance_last_exit_status Exit status of the instance's last ended process; 128 + the "
        "signal number for a signal.\n"
        "# TYPE velk_instance_last_exit_status gauge\n"
        "# HELP velk_instance_statistics_answered 1 when the instance answered the latest statistics round, "
        "0 when it did not.\n"
        "# TYPE velk_instance_statistics_answered gauge\n"
        "# HELP velk_instance_progress_total Pictures the instance encoded since its process started (its "
        "statistics' progress).\n"
        "# TYPE velk_instance_progress_total counter\n"
        "# HELP velk_output_frames_per_second Pictures per second the output delivered lately.\n"
        "# TYPE velk_output_frames_per_second gauge\n"
        "# HELP velk_output_bitrate_bits_per_second Bits per second the output delivered lately.\n"
        "# TYPE velk_output_bitrate_bits_per_second gauge\n"
        "# HELP velk_output_encoded_pictures_total Pictures the output delivered since its process started.\n"
        "# TYPE velk_output_encoded_pictures_total counter\n"
        "# HELP velk_output_dropped_packets_total Packets of the output dropped since its process started.\n"
        "# TYPE velk_output_dropped_packets_total counter\n"
        "# HELP velk_output_target_frames_per_second The output's frame rate: as the instance reports it, "
        "else as configured; absent when it follows its source and the instance does not tell.\n"
        "# TYPE velk_output_target_frames_per_second gauge\n"
        "# HELP velk_input_state 1 for the input's current state, 0 for the others.\n"
        "# TYPE velk_input_state gauge\n"
        "# HELP velk_input_bitrate_bits_per_second Bits per second read from the input lately.\n"
        "# TYPE velk_input_bitrate_bits_per_second gauge\n"
        "# HELP velk_input_packets_total Packets read from the input since its process started.\n"
        "# TYPE velk_input_packets_total counter\n"
        "# HELP velk_input_reconnects_total Times the input was opened again since its process started.\n"
        "# TYPE velk_input_reconnects_total counter\n"
        "# HELP velk_input_errors_total Read errors of the input since its process started.\n"
        "# TYPE velk_input_errors_total counter\n"
        "# HELP velk_muxer_bytes_total Bytes the muxer wrote since its process started.\n"
        "# TYPE velk_muxer_bytes_total counter\n"
        "# HELP velk_muxer_bitrate_bits_per_second Bits per second the muxer wrote lately.\n"
        "# TYPE velk_muxer_bitrate_bits_per_second gauge\n"
        "# HELP velk_muxer_errors_total Write errors of the muxer since its process started.\n"
        "# TYPE velk_muxer_errors_total counter\n"
        "# HELP velk_processor_on_air_input Index of the input a stream processor has on air; -1 while it "
        "shows its slate.\n"
        "# TYPE velk_processor_on_air_input gauge\n"
        "# HELP velk_processor_on_air_source 1 for what a stream processor has on air (its preferred input, "
        "a backup or the slate), 0 for the others.\n"
        "# TYPE velk_processor_on_air_source gauge\n"
        "# HELP velk_processor_switches_total Times a stream processor put another source on air since its "
        "process started.\n"
        "# TYPE velk_processor_switches_total counter\n"
        "# HELP velk_gpu_utilization_percent GPU (CUDA) utilisation, percent.\n"
        "# TYPE velk_gpu_utilization_percent gauge\n"
        "# HELP velk_gpu_encoder_utilization_percent Encoder (NVENC) utilisation, percent.\n"
        "# TYPE velk_gpu_encoder_utilization_percent gauge\n"
        "# HELP velk_gpu_decoder_utilization_percent Decoder (NVDEC) utilisation, percent.\n"
        "# TYPE velk_gpu_decoder_utilization_percent gauge\n"
        "# HELP velk_gpu_memory_used_bytes GPU memory in use.\n"
        "# TYPE velk_gpu_memory_used_bytes gauge\n"
        "# HELP velk_gpu_memory_total_bytes GPU memory in all.\n"
        "# TYPE velk_gpu_memory_total_bytes gauge\n";
    // The whole HTTP answer is checked: the exposition content type with version=0.0.4 and a
    // Content-Length equal to the body's byte count.
    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    // A consistency check on the host values that the exact comparison took from the answer
    // itself.
    EXPECT_GE(m.value("velk_host_memory_total_bytes"), m.value("velk_host_memory_free_bytes"));
}

// Quote, backslash and newline get a backslash escape, while a tab is kept as it is. Each raw
// value must also survive a round trip through a written sample and the parser.
TEST(PrometheusTextTest, LabelValuesAndNumbersAreWrittenAsTheFormatRequires) {
    const struct {
        const char* raw;
        const char* escaped;
    } labels[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines"},
        {"tab\tstays", "tab\tstays"},
        {"", ""},
    };
    for (const auto& c : labels) {
        EXPECT_EQ(PrometheusText::escapeLabelValue(c.raw), c.escaped) << c.raw;
        // A fresh writer each time, so family "x" holds exactly one sample and samples[0] is the
        // one just written.
        PrometheusText text;
        text.family("x", "gauge", "X.");
        text.sample("x", {{"l", c.raw}}, 1);
        EXPECT_EQ(prom::parse(text.text()).families.at("x").samples[0].labels.at("l"), c.raw);
    }
    // Whole numbers are written without a decimal point, even 1e15. 1e300 uses exponent form, and
    // NaN and the infinities use the format's own spellings.
    const struct {
        double value;
        const char* text;
    } numbers[] = {
        {0, "0"},         {42, "42"},        {-7, "-7"},   {1e15, "1000000000000000"}, {0.5, "0.5"},
        {12.25, "12.25"}, {1e300, "1e+300"}, {NAN, "NaN"}, {INFINITY, "+Inf"},         {-INFINITY, "-Inf"},
    };
    for (const auto& c : numbers) {
        EXPECT_EQ(PrometheusText::formatValue(c.value), c.text);
    }
}

TEST_F(WebStatusTest, ConsoleFilesAreServedFromTheProgram) {
    // Every console file answer carries these headers in this order, between Content-Type and
    // Content-Length.
    const std::string headers =
        "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
        "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
        "form-action 'self'\r\n";
    // "/ui/" and "/ui/index.html" both serve index.html. Each file has its own content type.
    const struct {
        const char* uri;
        const char* file;
        const char* type;
    } files[] = {
        {"/ui/", "index.html", "text/html; charset=utf-8"},
        {"/ui/index.html", "index.html", "text/html; charset=utf-8"},
        {"/ui/console.css", "console.css", "text/css; charset=utf-8"},
        {"/ui/console.js", "console.js", "text/javascript; charset=utf-8"},
        {"/ui/favicon.svg", "favicon.svg", "image/svg+xml"},
    };
    for (const auto& f : files) {
        // The expected body is the file on disk, byte for byte. An empty result would mean the
        // file was not found, so the test stops there.
        std::string text = sourceFile(f.file);
        ASSERT_FALSE(text.empty()) << f.file;
        EXPECT_EQ(request(get(f.uri)), "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(f.type) + "\r\n" +
                                           headers + "Content-Length: " + std::to_string(text.size()) +
                                           "\r\n\r\n" + text)
            << f.uri;
    }
    // The bare "/ui" redirects to "/ui/" with an empty body, rather than serving the index.
    EXPECT_EQ(request(get("/ui")),
              "HTTP/1.1 301 Moved Permanently\r\nLocation: /ui/\r\nContent-Length: 0\r\n\r\n");
    const std::string notFound = jsonAnswer(404, envelopeText(404, "Not found", false));
    // A missing file, a path with "..", a look-alike prefix "/uix" and a trailing slash after a
    // file name all get the same JSON 404.
    for (const char* uri : {"/ui/missing.js", "/ui/../index.html", "/uix", "/ui/console.js/"}) {
        EXPECT_EQ(request(get(uri)), notFound) << uri;
    }
}

}  // namespace
