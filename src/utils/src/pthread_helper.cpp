#include <qarn/pthread_helper.h>

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#define QARN_PTHREAD_CHECK(cond, res) \
    if (!(cond))                      \
    assertionFailed(#cond, res, __FILE__, __LINE__, this)

void BackTrace::killSelf() {
    kill(getpid(), SIGKILL);
    // SIGKILL cannot be caught; this is only reached if the signal could not be sent.
    _exit(137);
}

namespace pthread_helper {

namespace {

const char kRule[] =
    "========================================================================================\n";
static_assert(sizeof(kRule) == 88 + 2, "the rule is 88 characters and a newline");
// The checks print the numbers, as on Linux.
static_assert(EDEADLK == 35 && EBUSY == 16, "errno values differ from Linux");

}  // namespace

int get_self_thread_id() {
    return static_cast<int>(syscall(SYS_gettid));
}

void assertionFailed(const char* condition, int ret, const char* file, int line, const void* object) {
    printf("%s ASSERT (%s) ret=%d on %s:%d, this:%p, thread:%d\n%s%s", kRule, condition, ret, file, line,
           object, get_self_thread_id(), kRule, kRule);
    fflush(stdout);
    BackTrace::killSelf();
}

mutex::mutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    int res = pthread_mutex_init(&_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    QARN_PTHREAD_CHECK(res == 0, res);
}

mutex::~mutex() {
    int res = pthread_mutex_destroy(&_mutex);
    QARN_PTHREAD_CHECK(res != 16, res);  // EBUSY: destroyed while locked
    QARN_PTHREAD_CHECK(res == 0, res);
}

void mutex::lock() {
    int res = pthread_mutex_lock(&_mutex);
    QARN_PTHREAD_CHECK(res != 35, res);  // EDEADLK: the owner locked it again
    QARN_PTHREAD_CHECK(res == 0, res);
}

void mutex::unlock() {
    int res = pthread_mutex_unlock(&_mutex);
    if (res == EPERM) {
        return;  // not the owner: ignored
    }
    QARN_PTHREAD_CHECK(res == 0, res);
}

}  // namespace pthread_helper
