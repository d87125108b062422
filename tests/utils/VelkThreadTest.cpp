/*
 * Tests VelkThread's start, stop, join and completion notice, using a Worker subclass whose run
 * loop counts passes and a Listener that records finished threads. Both guard their state with a
 * mutex and wake waiters through a condition variable, so the test thread can block until the
 * worker has made progress or finished, for at most kTimeout. isRunning stays true after a body
 * that ends by itself, until the thread is joined.
 */
#include <gtest/gtest.h>
#include <qarn/VelkThread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "fixtures/TestDir.h"

namespace {

// The bound on every wait, so a hang fails the test instead of blocking it.
const auto kTimeout = std::chrono::seconds(30);

// Counts passes of its loop and lets the test wait for them.
class Worker : public VelkThread {
public:
    explicit Worker(bool loop = true) : _loop(loop) {}
    // Stops the thread before the mutex and condition variable it uses are destroyed.
    ~Worker() override { stopThread(); }

    // _runs counts entries into run, one for each start. Each pass bumps _passes, wakes waiters
    // and sleeps 1 ms, and with _loop false the body makes a single pass.
    void run() override {
        {
            std::lock_guard<std::mutex> lock(_m);
            ++_runs;
        }
        do {
            {
                std::lock_guard<std::mutex> lock(_m);
                ++_passes;
            }
            _cv.notify_all();
            sleepMs(1);
        } while (_loop && isRunning());
    }

    // Waits until the loop made `n` more passes than when called.
    bool waitForPasses(int n) {
        std::unique_lock<std::mutex> lock(_m);
        // The target is taken under the lock, so passes made before the call do not count.
        int target = _passes + n;
        return _cv.wait_for(lock, kTimeout, [&] { return _passes >= target; });
    }
    int runs() {
        std::lock_guard<std::mutex> lock(_m);
        return _runs;
    }

private:
    bool _loop;
    std::mutex _m;
    std::condition_variable _cv;
    int _runs = 0;
    int _passes = 0;
};

class Listener : public OnThreadCompletedListener {
public:
    // Called from the finishing thread while the test may be reading, hence the lock.
    void onThreadCompleted(VelkThread* thread) override {
        std::lock_guard<std::mutex> lock(_m);
        _completed.push_back(thread);
        _cv.notify_all();
    }
    bool waitForCompletions(size_t n) {
        std::unique_lock<std::mutex> lock(_m);
        return _cv.wait_for(lock, kTimeout, [&] { return _completed.size() >= n; });
    }
    std::vector<VelkThread*> completed() {
        std::lock_guard<std::mutex> lock(_m);
        return _completed;
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<VelkThread*> _completed;
};

TEST(VelkThreadTest, StartStopAndRestart) {
    Listener listener;
    Worker worker;
    EXPECT_FALSE(worker.isRunning());
    worker.startThread(&listener);
    EXPECT_TRUE(worker.isRunning());
    ASSERT_TRUE(worker.waitForPasses(2));
    worker.stopThread();
    EXPECT_FALSE(worker.isRunning());
    // stopThread joined: the listener has already been told, with the thread object
    EXPECT_EQ(std::vector<VelkThread*>{&worker}, listener.completed());

    // A restart on the same object enters run again, so runs reaches 2 and the listener hears a
    // second completion.
    worker.startThread(&listener);
    ASSERT_TRUE(worker.waitForPasses(1));
    worker.joinThread();
    EXPECT_EQ(2, worker.runs());
    EXPECT_EQ(2u, listener.completed().size());
    worker.joinThread();  // nothing left to join
}

TEST(VelkThreadTest, StartingARunningThreadOnlyLogs) {
    Worker worker;
    worker.startThread(nullptr);
    ASSERT_TRUE(worker.waitForPasses(1));
    std::string log;
    {
        LogCapture capture;
        // A second start while running logs an error naming the object's address and starts
        // nothing.
        worker.startThread(nullptr);
        log = capture.text();
    }
    char address[32];
    snprintf(address, sizeof(address), "%p", static_cast<void*>(&worker));
    EXPECT_TRUE(std::regex_match(
        log, std::regex(logLinePattern("ERR", "VelkThread.cpp",
                                       regexEscape(std::string("Thread ") + address + " already running")))))
        << log;
    ASSERT_TRUE(worker.waitForPasses(2));  // the first thread goes on
    worker.stopThread();
    // run was entered only once, so no second thread ever ran.
    EXPECT_EQ(1, worker.runs());
}

TEST(VelkThreadTest, BodyThatEndsByItselfNotifiesAndCanBeJoined) {
    Listener listener;
    Worker worker(false);
    worker.startThread(&listener);
    ASSERT_TRUE(listener.waitForCompletions(1));
    EXPECT_TRUE(worker.isRunning());  // the flag is the stop request, not a status
    worker.joinThread();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_EQ(1, worker.runs());
}

TEST(VelkThreadTest, SleepMsSleepsAtLeastThatLong) {
    auto start = std::chrono::steady_clock::now();
    VelkThread::sleepMs(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
