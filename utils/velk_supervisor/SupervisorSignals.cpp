/*
 * Keeps the supervisor's signal state in lock-free atomics and one sig_atomic_t run flag, so each
 * handler only sets a flag and writes an 8-byte count to the wake descriptor. The install
 * functions each store the descriptor and register their handler with SA_RESTART. The main thread
 * later consumes requests through the take functions, which clear a request as they read it.
 * disarmSignals() sets the descriptor to -1 and then yields until no handler is still inside
 * wakeMain(), so the descriptor can be closed without a late write landing on a reused number.
 */
#include "SupervisorSignals.h"

#include <qarn/QarnLogger.h>

#include <sched.h>
#include <unistd.h>

#include <pthread.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

volatile sig_atomic_t dbusInProcess = 1;

namespace {

// Lock-free atomics, hence safe in signal context: the descriptor to wake, and
// how many handlers are using it right now.
std::atomic<int> wakeDescriptor{-1};
std::atomic<int> handlersRunning{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted in signal context");

// Lock-free, hence safe to set from the handler.
std::atomic<bool> reloadRequested{false};
std::atomic<bool> handoverRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the reload flag is set in signal context");
std::atomic<bool> fatalRequested{false};

bool installHandler(void (*handler)(int), int signal, const char* message) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(signal, &action, nullptr) != 0) {
        QARN_FTL("%s", message);
        return false;
    }
    return true;
}

// The counter brackets both the load and the write, so disarmSignals() keeps waiting for a handler
// that already read the descriptor. The 8-byte value 1 is the unit an eventfd counter adds.
void wakeMain() {
    ++handlersRunning;
    const int fd = wakeDescriptor.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        (void)!write(fd, &one, sizeof(one));
    }
    --handlersRunning;
}

void reloadHandler(int) {
    // errno is saved and restored because the write() in wakeMain() may change it under the
    // interrupted code.
    int savedErrno = errno;
    reloadRequested.store(true);
    wakeMain();
    errno = savedErrno;
}

void handoverHandler(int) {
    int savedErrno = errno;
    handoverRequested.store(true);
    wakeMain();
    errno = savedErrno;
}

void signalHandler(int) {
    int savedErrno = errno;
    dbusInProcess = 0;
    wakeMain();
    errno = savedErrno;
}

}  // namespace

// Reuses the termination handler outside signal context: it clears the run flag and wakes the main
// thread. The fatal flag is set first, so it is already set when the main loop ends.
void requestFatalStop() {
    fatalRequested.store(true);
    signalHandler(0);
}

bool fatalStopRequested() {
    return fatalRequested.load();
}

bool installTerminationSignals(int wakeFd) {
    wakeDescriptor = wakeFd;
    const struct {
        int signal;
        const char* message;
    } signals[] = {
        {SIGQUIT, "Cannot catch SIGQUIT"},
        {SIGINT, "Cannot catch SIGINT"},
        {SIGTERM, "Cannot catch SIGTERM"},
    };
    for (const auto& s : signals) {
        if (!installHandler(signalHandler, s.signal, s.message)) {
            return false;
        }
    }
    return true;
}

bool installReloadSignal(int wakeFd) {
    wakeDescriptor = wakeFd;
    return installHandler(reloadHandler, SIGHUP, "Cannot catch SIGHUP");
}

bool installHandoverSignal(int wakeFd) {
    wakeDescriptor = wakeFd;
    return installHandler(handoverHandler, SIGUSR2, "Cannot catch SIGUSR2");
}

void blockSupervisorSignals(bool block) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGQUIT, SIGINT, SIGTERM, SIGHUP, SIGUSR2}) {
        sigaddset(&set, signal);
    }
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void disarmSignals() {
    wakeDescriptor.store(-1);
    while (handlersRunning.load() != 0) {
        sched_yield();
    }
}

bool takeReloadRequest() {
    return reloadRequested.exchange(false);
}

bool takeHandoverRequest() {
    return handoverRequested.exchange(false);
}
