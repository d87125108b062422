// The one thread on which every transcoder process is forked: the thread that
// created this object (the supervisor's main thread), which is also the one
// that executes a new program image at a hand-over. A child's parent-death
// signal follows the thread that forked it, and at exec every other thread
// ends: children forked anywhere else would be killed by the hand-over.
//
// Other threads hand their job to it with run() and wait for it; the owner
// thread serves them in serve(). The owner takes no lock while running a job,
// so a caller may wait while holding the process manager's lock (as it would
// for a spawn's own exec on its own thread).
#pragma once

#include <qarn/QarnThreadSafety.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

class SpawnThread {
public:
    typedef std::chrono::steady_clock Clock;

    SpawnThread();  // the calling thread is the owner
    ~SpawnThread();
    SpawnThread(const SpawnThread&) = delete;
    SpawnThread& operator=(const SpawnThread&) = delete;

    // The process-wide instance that the process layer hands its spawns to;
    // null when none was installed (tests: spawns run on the calling thread).
    static SpawnThread* installed();
    void install();
    void uninstall();

    // Runs `job` on the owner thread (at once when called there) and returns
    // once it ran; false, without running it, once close() was called.
    bool run(const std::function<void()>& job) EXCLUDES(_mutex);

    // Owner: runs what is queued, then waits until a job arrives, wake() or
    // `until`, and runs what came meanwhile.
    void serve(Clock::time_point until) EXCLUDES(_mutex);
    // Ends the current or next serve() wait; async-signal-safe.
    void wake();
    int wakeFd() const { return _wakeFd; }
    // From now on run() refuses; jobs still queued are refused too.
    void close() EXCLUDES(_mutex);

private:
    struct Job {
        const std::function<void()>* body;
        bool done = false;
        bool refused = false;
    };
    void runQueued() EXCLUDES(_mutex);

    const std::thread::id _owner;
    const int _wakeFd;  // eventfd
    QarnMutex _mutex;
    std::condition_variable _done;
    std::deque<Job*> _queue GUARDED_BY(_mutex);
    bool _closed GUARDED_BY(_mutex) = false;
};
