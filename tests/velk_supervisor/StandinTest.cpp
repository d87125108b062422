// The transcoder stand-in keeps its side of the contract and obeys its
// steering: what it reports, statistics, reloads, exits, signals, load reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "ServedSupervisor.h"
#include "StandinProcess.h"
#include "dbus/InstanceStatisticsCalls.h"
#include "video/VideoRouter.h"

namespace {
// Builds one element of the supervisor's instance list by splicing the steering text in raw as the
// value of "standin", so the caller must pass valid JSON; for example instance("s1", "{}") gives
// {"velk_name_id": "s1", "velk_config": {"standin": {}}}.
std::string instance(const std::string& name, const std::string& standin) {
    return R"({"velk_name_id": ")" + name + R"(", "velk_config": {"standin": )" + standin + "}}";
}

std::vector<Json::Value> events(const StandinProcess& standin, const std::string& event) {
    std::vector<Json::Value> found;
    for (const Json::Value& line : standin.report())
        if (line["event"].asString() == event)
            found.push_back(line);
    return found;
}
}  // namespace

TEST(Standin, ReportsItsStartServesStatisticsReloadsAndExits) {
    ServedSupervisor supervisor{"[" + instance("s1", R"({"statistics": {"k": "v"}})") + "]"};
    // The third argument, 3 << 30 (3 GiB), is expected back as both the soft and the hard
    // address-space limit in the start report.
    StandinProcess standin("s1", supervisor.address(), rlim_t(3) << 30);
    // Waiting for "on_bus" first means the start and config events are already in the report, and
    // the bus name exists for the statistics call below.
    ASSERT_TRUE(standin.waitForEvent("on_bus"));

    const std::vector<Json::Value> start = events(standin, "start");
    ASSERT_EQ(start.size(), 1u);
    Json::Value argv(Json::arrayValue);
    for (const std::string& a : standin.argv())
        argv.append(a);
    EXPECT_EQ(start[0]["argv"], argv);
    // No preload library is asked for, so the start report carries a null "ld_preload".
    EXPECT_TRUE(start[0]["ld_preload"].isNull());
    EXPECT_EQ(start[0]["rlimit_as"]["soft"].asUInt64(), uint64_t(3) << 30);
    EXPECT_EQ(start[0]["rlimit_as"]["hard"].asUInt64(), uint64_t(3) << 30);
    // The config event holds the instance's "velk_config" object re-serialised in the styled,
    // tab-indented form, which is why the expected text has tabs and newlines.
    EXPECT_EQ(events(standin, "config").at(0)["text"].asString(),
              "{\n\t\"standin\" : \n\t{\n\t\t\"statistics\" : \n\t\t{\n\t\t\t\"k\" : \"v\"\n\t\t}\n\t}\n}");

    {
        // The bus name is the fixed prefix followed by the instance name, and the call is bounded
        // by 25 seconds.
        const auto answers = qarnDBusCallStatistics({"com.qarn.velk.Core.s1"}, std::chrono::seconds(25));
        ASSERT_TRUE(answers.at(0).ok) << answers.at(0).error;
        EXPECT_EQ(answers.at(0).text, "{\n\t\"k\" : \"v\"\n}");
    }

    kill(standin.pid(), SIGHUP);
    ASSERT_TRUE(standin.waitForEvent("config", 2));
    EXPECT_EQ(events(standin, "sighup").size(), 1u);
    EXPECT_EQ(events(standin, "config").at(1)["text"], events(standin, "config").at(0)["text"]);

    kill(standin.pid(), SIGUSR1);
    const int status = standin.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(events(standin, "exit_request").size(), 1u);
}

TEST(Standin, EndsAsSteered) {
    // Each case holds the steering JSON, whether the process must end by a signal, and the
    // expected exit status or signal number.
    struct Case {
        const char* steering;
        bool bySignal;
        int code;
    } cases[] = {
        {R"({"exit_status": 19, "exit_after_ms": 100})", false, 19},
        {R"({"exit_status": 226})", false, 226},
        {R"({"exit_status": 0, "exit_after_ms": 10})", false, 0},
        {R"({"die_by_signal": 11, "exit_after_ms": 50})", true, SIGSEGV},
        {R"({"die_by_signal": 15})", true, SIGTERM},
    };
    std::string config = "[";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        config += (i ? "," : "") + instance("e" + std::to_string(i), cases[i].steering);
    ServedSupervisor supervisor{config + "]"};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        StandinProcess standin("e" + std::to_string(i), supervisor.address());
        const int status = standin.waitExit();
        if (cases[i].bySignal) {
            ASSERT_TRUE(WIFSIGNALED(status)) << cases[i].steering << " status " << status;
            EXPECT_EQ(WTERMSIG(status), cases[i].code) << cases[i].steering;
            // A death by signal is steered, so it must leave no core dump.
            EXPECT_FALSE(WCOREDUMP(status));
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << cases[i].steering << " status " << status;
            EXPECT_EQ(WEXITSTATUS(status), cases[i].code) << cases[i].steering;
        }
    }
}

TEST(Standin, StaysOffTheBusAndReportsLoad) {
    // "off" is steered to stay off the bus, and "gpu" to report a device load with value 42 and
    // type 1.
    ServedSupervisor supervisor{"[" + instance("off", R"({"stay_off_bus": true})") + "," +
                                instance("gpu", R"({"device_load": {"value": 42, "type": 1}})") + "]"};
    {
        std::lock_guard<std::mutex> lock(supervisor.router().mutex());
        supervisor.router().addDevice("00000000:01:00.0");
    }
    StandinProcess off("off", supervisor.address());
    StandinProcess gpu("gpu", supervisor.address());
    ASSERT_TRUE(off.waitForEvent("off_bus"));
    ASSERT_TRUE(gpu.waitForEvent("on_bus"));

    // A statistics call to a name that never joined the bus fails, and its error text names that
    // bus name.
    const auto answers = qarnDBusCallStatistics({"com.qarn.velk.Core.off"}, std::chrono::seconds(25));
    EXPECT_FALSE(answers.at(0).ok);
    EXPECT_NE(answers.at(0).error.find("com.qarn.velk.Core.off"), std::string::npos) << answers.at(0).error;

    const std::vector<Json::Value> load = events(gpu, "device_load");
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(load[0]["value"].asUInt64(), 42u);
    // The reported 42 lands both as the score of gpu's assignment and as the final score of the
    // router's only device.
    std::lock_guard<std::mutex> lock(supervisor.router().mutex());
    EXPECT_EQ(supervisor.router().assignments().at("gpu").score, 42u);
    EXPECT_EQ(supervisor.router().devices().begin()->finalScore, 42u);
}

namespace {
// Reads the VmRSS value, in KiB, from /proc/<pid>/status; it returns 0 when the file cannot be
// read or has no such line.
uint64_t residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            uint64_t kib = 0;
            in >> kib;
            return kib;
        }
        // Drops the rest of a line whose key is not VmRSS, up to 1 MiB, so the next read starts at
        // the next key.
        in.ignore(1 << 20, '\n');
    }
    return 0;
}
}  // namespace

TEST(Standin, GrowsAndExhaustsMemory) {
    ServedSupervisor supervisor{"[" + instance("grow", R"({"grow_rss_mb": 64})") + "," +
                                instance("exhaust", R"({"alloc_past_limit": true})") + "]"};
    StandinProcess grow("grow", supervisor.address());
    ASSERT_TRUE(grow.waitForEvent("grown"));
    // A growth of 64 MB must show as at least 64 * 1024 = 65536 KiB of resident memory.
    EXPECT_GE(residentKiB(grow.pid()), 64u * 1024);

    // Without the allocation proxy the allocator's refusal reaches the stand-in.
    StandinProcess exhaust("exhaust", supervisor.address(), rlim_t(512) << 20);
    const int status = exhaust.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(events(exhaust, "alloc_failed").size(), 1u);
}
