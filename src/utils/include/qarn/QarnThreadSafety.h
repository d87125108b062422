// Lock types annotated for clang's thread-safety analysis (-Wthread-safety): a member marked
// GUARDED_BY(m) may only be touched while m is held, a function marked REQUIRES(m) only called with it
// held, and ACQUIRED_BEFORE/AFTER state the lock order. Under other compilers the macros expand to
// nothing and the types are plain std::mutex / std::shared_mutex wrappers.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__) && !defined(SWIG)
#define QARN_TSA(x) __attribute__((x))
#else
#define QARN_TSA(x)
#endif

#define CAPABILITY(x) QARN_TSA(capability(x))
#define SCOPED_CAPABILITY QARN_TSA(scoped_lockable)
#define GUARDED_BY(x) QARN_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QARN_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QARN_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QARN_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QARN_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QARN_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QARN_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QARN_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QARN_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QARN_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QARN_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QARN_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QARN_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QARN_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QARN_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) QARN_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QARN_TSA(no_thread_safety_analysis)

// An exclusive lock the analysis can follow.
class CAPABILITY("mutex") QarnMutex {
public:
    QarnMutex() = default;
    QarnMutex(const QarnMutex&) = delete;
    QarnMutex& operator=(const QarnMutex&) = delete;

    void lock() ACQUIRE() { _m.lock(); }
    void unlock() RELEASE() { _m.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return _m.try_lock(); }

    // For std::condition_variable; callers hold the lock (QarnUniqueLock::native).
    std::mutex& native() { return _m; }

private:
    std::mutex _m;
};

// A readers/writer lock the analysis can follow.
class CAPABILITY("shared_mutex") QarnSharedMutex {
public:
    QarnSharedMutex() = default;
    QarnSharedMutex(const QarnSharedMutex&) = delete;
    QarnSharedMutex& operator=(const QarnSharedMutex&) = delete;

    void lock() ACQUIRE() { _m.lock(); }
    void unlock() RELEASE() { _m.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { _m.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { _m.unlock_shared(); }

private:
    std::shared_mutex _m;
};

// Holds a QarnMutex for its scope (std::lock_guard).
class SCOPED_CAPABILITY QarnLock {
public:
    explicit QarnLock(QarnMutex& m) ACQUIRE(m) : _m(m) { _m.lock(); }
    ~QarnLock() RELEASE() { _m.unlock(); }
    QarnLock(const QarnLock&) = delete;
    QarnLock& operator=(const QarnLock&) = delete;

private:
    QarnMutex& _m;
};

// Holds a QarnMutex for its scope and can wait on a condition variable with it (std::unique_lock).
// The wait releases and retakes the lock inside, which the analysis sees as held throughout.
class SCOPED_CAPABILITY QarnUniqueLock {
public:
    explicit QarnUniqueLock(QarnMutex& m) ACQUIRE(m) : _lock(m.native()) {}
    ~QarnUniqueLock() RELEASE() {}
    QarnUniqueLock(const QarnUniqueLock&) = delete;
    QarnUniqueLock& operator=(const QarnUniqueLock&) = delete;

    // Leave the lock for a stretch that must not hold it (a wait on another thread, a call out).
    void unlock() RELEASE() { _lock.unlock(); }
    void lock() ACQUIRE() { _lock.lock(); }

    template <class Rep, class Period>
    std::cv_status waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
        return cv.wait_for(_lock, d);
    }
    template <class Clock, class Duration>
    std::cv_status waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t) {
        return cv.wait_until(_lock, t);
    }
    template <class Rep, class Period, class Pred>
    bool waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d, Pred pred) {
        return cv.wait_for(_lock, d, pred);
    }

private:
    std::unique_lock<std::mutex> _lock;
};

// Holds a QarnSharedMutex exclusively for its scope.
class SCOPED_CAPABILITY QarnWriteLock {
public:
    explicit QarnWriteLock(QarnSharedMutex& m) ACQUIRE(m) : _m(m) { _m.lock(); }
    ~QarnWriteLock() RELEASE() { _m.unlock(); }
    QarnWriteLock(const QarnWriteLock&) = delete;
    QarnWriteLock& operator=(const QarnWriteLock&) = delete;

private:
    QarnSharedMutex& _m;
};

// Holds a QarnSharedMutex shared for its scope.
class SCOPED_CAPABILITY QarnReadLock {
public:
    explicit QarnReadLock(QarnSharedMutex& m) ACQUIRE_SHARED(m) : _m(m) { _m.lock_shared(); }
    ~QarnReadLock() RELEASE() { _m.unlock_shared(); }
    QarnReadLock(const QarnReadLock&) = delete;
    QarnReadLock& operator=(const QarnReadLock&) = delete;

private:
    QarnSharedMutex& _m;
};
