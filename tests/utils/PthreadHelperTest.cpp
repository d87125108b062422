/*
 * Tests the pthread_helper mutex, scoped lock, thread wrapper and thread-id helper, and
 * BackTrace::killSelf. Cases that must end the process run in a forked child through runInChild,
 * which captures the child's standard output on a pipe and returns its wait status.
 * assertionPattern builds the regex that the printed assertion banner must match in full, using
 * the mutex address and the child's pid as its thread id. Ownership is checked from a second
 * std::thread with pthread_mutex_trylock on the native handle.
 */
#include <gtest/gtest.h>
#include <qarn/pthread_helper.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "fixtures/TestDir.h"

namespace {

struct ChildResult {
    pid_t pid;  // also the thread id of the child's only thread
    int status;
    std::string out;  // what the child wrote to its standard output
};

// Runs `body` in a forked child whose standard output is captured.
ChildResult runInChild(const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        // With no pipe there is no child; the zero status and empty output make the caller's
        // expectations fail.
        return {0, 0, ""};
    }
    // Flushes the parent's pending stdout first, so that text is not copied into the child's stdio
    // buffer and written into the captured output.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Child side: stdout now goes into the pipe, and both original ends are closed so the
        // parent sees end of file once the child is gone.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        body();
        // _exit skips atexit handlers and stdio flushing, so the child never runs the test
        // framework's teardown.
        _exit(0);
    }
    // The parent must drop its write end, otherwise read never returns 0 and the loop below blocks
    // forever.
    close(fds[1]);
    ChildResult result{pid, 0, ""};
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        result.out.append(buf, n);
    }
    close(fds[0]);
    // The child is reaped only after the pipe is drained, so a child that writes more than the
    // pipe holds cannot stall the wait.
    waitpid(pid, &result.status, 0);
    return result;
}

// The pattern covers the whole output: a rule of 88 '=' characters, the ASSERT line with the
// escaped condition, the return value, the source file with any directory prefix and a line
// number, the object address in %p form and the thread id, then two more rules.
std::string assertionPattern(const char* condition, int ret, const void* object, pid_t thread) {
    const std::string tid = std::to_string(thread);
    const std::string rule(88, '=');
    char address[32];
    snprintf(address, sizeof(address), "%p", object);
    return rule + "\n ASSERT \\(" + regexEscape(condition) + "\\) ret=" + std::to_string(ret) +
           " on (.*/)?pthread_helper\\.cpp:\\d+, this:" + address + ", thread:" + tid + "\n" + rule + "\n" +
           rule + "\n";
}

bool killedBySigkill(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(PthreadHelperTest, RelockBySameThreadPrintsAssertionAndKills) {
    pthread_helper::mutex m;
    ChildResult r = runInChild([&] {
        m.lock();
        m.lock();
    });
    EXPECT_TRUE(killedBySigkill(r.status)) << r.status;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(assertionPattern("res != 35", 35, &m, r.pid)))) << r.out;
}

TEST(PthreadHelperTest, DestroyingALockedMutexPrintsAssertionAndKills) {
    // Raw aligned storage lets the child run the destructor on a locked mutex without any parent
    // object being left in that state. The address is taken before fork, and the child's copy of
    // memory keeps it, so the pattern can use it.
    alignas(pthread_helper::mutex) unsigned char storage[sizeof(pthread_helper::mutex)];
    void* address = storage;
    ChildResult r = runInChild([&] {
        pthread_helper::mutex* m = new (address) pthread_helper::mutex;
        m->lock();
        m->~mutex();
    });
    EXPECT_TRUE(killedBySigkill(r.status)) << r.status;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(assertionPattern("res != 16", 16, address, r.pid))))
        << r.out;
}

TEST(PthreadHelperTest, KillSelfSendsSigkill) {
    ChildResult r = runInChild([] { BackTrace::killSelf(); });
    EXPECT_TRUE(killedBySigkill(r.status)) << r.status;
}

TEST(PthreadHelperTest, UnlockByAnotherThreadIsIgnored) {
    pthread_helper::mutex m;
    m.lock();
    int tryResult = 0;
    std::thread other([&] {
        m.unlock();  // not the owner: no effect, no assertion
        // The trylock fails only if the unlock above really left the mutex held.
        tryResult = pthread_mutex_trylock(m.native_handle());
    });
    other.join();
    EXPECT_EQ(EBUSY, tryResult);  // still held by this thread
    m.unlock();
    m.unlock();  // not locked at all: ignored as well
    m.lock();
    m.unlock();
}

TEST(PthreadHelperTest, ScopedLockHoldsForItsScope) {
    pthread_helper::mutex m;
    // Probes from a fresh thread and releases the mutex if the probe took it, so a probe never
    // leaves it held.
    auto tryFromOtherThread = [&] {
        int res = 0;
        std::thread([&] {
            res = pthread_mutex_trylock(m.native_handle());
            if (res == 0) {
                pthread_mutex_unlock(m.native_handle());
            }
        }).join();
        return res;
    };
    {
        pthread_helper::scoped_lock lock(m);
        EXPECT_EQ(EBUSY, tryFromOtherThread());
    }
    EXPECT_EQ(0, tryFromOtherThread());
}

// Atomic fields, because work writes them on the new thread while the test thread reads them.
struct Target {
    std::atomic<int> calls{0};
    std::atomic<int> tid{0};
    void work() {
        tid = pthread_helper::get_self_thread_id();
        ++calls;
    }
};

TEST(PthreadHelperTest, ThreadRunsTheMemberFunctionOnItsOwnThread) {
    // The helper's id is the kernel thread id that gettid returns.
    EXPECT_EQ(static_cast<int>(syscall(SYS_gettid)), pthread_helper::get_self_thread_id());
    Target target;
    pthread_helper::thread<Target> t(&target, &Target::work);
    EXPECT_FALSE(t.joined());
    t.join();
    EXPECT_TRUE(t.joined());
    EXPECT_EQ(1, target.calls);
    EXPECT_NE(0, target.tid);
    EXPECT_NE(pthread_helper::get_self_thread_id(), target.tid);
}

TEST(PthreadHelperTest, UnjoinedThreadCanBeDeleted) {
    Target target;
    auto* t = new pthread_helper::thread<Target>(&target, &Target::work);
    delete t;  // detaches; the thread still runs to its end
    // Polls for up to about 10 seconds (10000 × 1 ms) for the detached thread to make its call.
    for (int i = 0; i < 10000 && target.calls == 0; ++i) {
        usleep(1000);
    }
    EXPECT_EQ(1, target.calls);
}

}  // namespace
