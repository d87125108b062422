// The shared connection as the supervisor uses it: one thread dispatches the
// instances' incoming calls (configuration fetches on reload, load reports)
// while other threads make statistics calls to the instances on their own
// connection. No hang, no crash, no lost reply.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServedSupervisor.h"
#include "StandinProcess.h"
#include "dbus/InstanceStatisticsCalls.h"
#include "video/VideoRouter.h"

namespace {
// These set the expected totals: 3 callers times 60 calls gives 180 good answers, and 15 reloads
// plus the fetch made at start give 16 configuration and load events per instance.
constexpr int kInstances = 3;
constexpr int kCallers = 3;
constexpr int kCallsPerCaller = 60;
constexpr int kReloads = 15;

// Gives "s0", "s1" and so on, used both as velk_name_id and as the suffix of each instance's bus
// name.
std::string name(int i) {
    return "s" + std::to_string(i);
}

// Ends the process with a message if the test does not finish: a hang must
// fail, not stall the suite.
class HangGuard {
public:
    // The watcher waits up to the limit for the finished flag. Because of the predicate, a
    // spurious wakeup is harmless, and so is a notify sent before the wait begins. If the limit
    // passes, the process is aborted so the suite cannot stall.
    explicit HangGuard(std::chrono::seconds limit)
        : _thread([this, limit]() {
              std::unique_lock<std::mutex> lock(_mutex);
              if (!_done.wait_for(lock, limit, [this]() { return _finished; })) {
                  fprintf(stderr, "D-Bus stress test hung\n");
                  abort();
              }
          }) {}
    // The flag is set under the lock before notify_all, so the watcher cannot miss it; join then
    // waits for the watcher to return.
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _finished = true;
        }
        _done.notify_all();
        _thread.join();
    }

private:
    std::mutex _mutex;
    std::condition_variable _done;
    bool _finished = false;
    // This is declared last so the mutex, the condition and the flag exist before the thread
    // starts using them.
    std::thread _thread;
};
}  // namespace

TEST(DBusStress, DispatchWhileOtherThreadsCallInstances) {
    // Each instance's standin configuration answers statistics with {"n": i} and reports device
    // load 10+i of type 1; for example, s2 answers n 2 and reports load 12.
    std::string config = "[";
    for (int i = 0; i < kInstances; ++i) {
        config += (i ? "," : "") + std::string(R"({"velk_name_id": ")") + name(i) +
                  R"(", "velk_config": {"standin": {"statistics": {"n": )" + std::to_string(i) +
                  R"(}, "device_load": {"value": )" + std::to_string(10 + i) + R"(, "type": 1}}}})";
    }
    ServedSupervisor supervisor{config + "]"};
    {
        // Devices are added under the router's mutex, which other threads of the supervisor also
        // take.
        std::lock_guard<std::mutex> lock(supervisor.router().mutex());
        supervisor.router().addDevice("00000000:01:00.0");
        supervisor.router().addDevice("00000000:02:00.0");
    }
    std::vector<std::unique_ptr<StandinProcess>> standins;
    for (int i = 0; i < kInstances; ++i)
        standins.push_back(std::make_unique<StandinProcess>(name(i), supervisor.address()));
    // Calls start only once every instance is on the bus, so a failed call is not just a start-up
    // race.
    for (auto& standin : standins)
        ASSERT_TRUE(standin->waitForEvent("on_bus"));

    // The guard is made after start-up, so the 150 s limit covers the calls and the reloads.
    HangGuard guard(std::chrono::seconds(150));
    std::atomic<int> answered{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    // Failures from every thread are gathered under a mutex and compared with an empty vector at
    // the end, so each message is shown.
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failuresMutex);
        failures.push_back(what);
    };

    std::vector<std::thread> threads;
    for (int c = 0; c < kCallers; ++c) {
        threads.emplace_back([&, c]() {
            for (int k = 0; k < kCallsPerCaller; ++k) {
                // The calls rotate over the instances; for example, at k=0 caller 0 calls s0 and
                // caller 1 calls s1, so all instances are busy at once.
                const int i = (c + k) % kInstances;
                const InstanceStatisticsAnswer answer =
                    qarnDBusCallStatistics({"com.qarn.velk.Core." + name(i)}, std::chrono::seconds(25)).at(0);
                if (!answer.ok) {
                    fail("statistics call to " + name(i) + " failed: " + answer.error);
                } else if (answer.text == "{\n\t\"n\" : " + std::to_string(i) + "\n}") {
                    ++answered;
                } else {
                    fail("wrong statistics from " + name(i) + ": " + answer.text);
                }
            }
        });
    }
    // Every reload makes the instance fetch its configuration and report its
    // load: incoming calls that the dispatching thread serves meanwhile.
    threads.emplace_back([&]() {
        for (int round = 1; round <= kReloads; ++round) {
            for (auto& standin : standins)
                kill(standin->pid(), SIGHUP);
            for (int i = 0; i < kInstances; ++i) {
                // The initial fetch counts as the first "config" event, so reload round r waits
                // for the (r+1)th event.
                if (!standins[i]->waitForEvent("config", round + 1))
                    fail("no configuration after reload " + std::to_string(round) + " of " + name(i));
            }
        }
    });
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(answered.load(), kCallers * kCallsPerCaller);
    for (int i = 0; i < kInstances; ++i) {
        int configs = 0, loads = 0;
        for (const Json::Value& line : standins[i]->report()) {
            const std::string event = line["event"].asString();
            EXPECT_NE(event, "config_error") << line;
            if (event == "config") {
                ++configs;
                EXPECT_NE(line["text"].asString(), "") << name(i);
            }
            if (event == "device_load") {
                ++loads;
                EXPECT_FALSE(line.isMember("error")) << line;
            }
        }
        // One configuration and one load report for the start, plus one of each per reload.
        EXPECT_EQ(configs, kReloads + 1) << name(i);
        EXPECT_EQ(loads, kReloads + 1) << name(i);
    }
    std::lock_guard<std::mutex> lock(supervisor.router().mutex());
    for (int i = 0; i < kInstances; ++i)
        EXPECT_EQ(supervisor.router().assignments().at(name(i)).score, 10u + i);
}
