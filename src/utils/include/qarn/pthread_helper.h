// Thin POSIX thread wrappers whose every result is checked. A failed check is a
// programming error: it prints an assertion block on standard output and kills
// the process with SIGKILL; there is no recovery.
#pragma once

#include <pthread.h>

class BackTrace {
public:
    // Sends SIGKILL to the own process.
    [[noreturn]] static void killSelf();
};

namespace pthread_helper {

// Kernel thread id of the caller (gettid).
int get_self_thread_id();

// Prints the assertion block for a failed check and kills the process.
[[noreturn]] void assertionFailed(const char* condition, int ret, const char* file, int line,
                                  const void* object);

// An error-checking mutex: a second lock by the owning thread is fatal instead of
// a hang; unlocking a mutex the caller does not own is ignored.
class mutex {
public:
    mutex();
    ~mutex();
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock();
    void unlock();
    pthread_mutex_t* native_handle() { return &_mutex; }

private:
    pthread_mutex_t _mutex;
};

class scoped_lock {
public:
    explicit scoped_lock(mutex& m) : _mutex(m) { _mutex.lock(); }
    ~scoped_lock() { _mutex.unlock(); }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

private:
    mutex& _mutex;
};

// Runs (object->*method)() on a new thread with default attributes. Destroying a
// thread that was never joined detaches it so that its resources are released.
template <typename T>
class thread {
public:
    typedef void (T::*Method)();

    thread(T* object, Method method) : _object(object), _method(method), _thread(), _joined(false) {
        // The new thread gets its own copy of the target: this object may be
        // deleted before the thread reads it.
        Start* start = new Start{object, method};
        int res = pthread_create(&_thread, nullptr, &thread::entry, start);
        if (res != 0) {
            delete start;
            assertionFailed("res == 0", res, __FILE__, __LINE__, this);
        }
    }

    ~thread() {
        if (!_joined) {
            pthread_detach(_thread);
        }
    }

    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    // A thread cannot join itself (EDEADLK); it then stays unjoined and is detached later.
    void join() {
        if (!_joined && pthread_join(_thread, nullptr) == 0) {
            _joined = true;
        }
    }

    bool joined() const { return _joined; }
    pthread_t id() const { return _thread; }

private:
    struct Start {
        T* object;
        Method method;
    };

    static void* entry(void* arg) {
        Start start = *static_cast<Start*>(arg);
        delete static_cast<Start*>(arg);
        (start.object->*start.method)();
        return nullptr;
    }

    T* _object;
    Method _method;
    pthread_t _thread;
    bool _joined;
};

}  // namespace pthread_helper
