#include "SupervisorSignals.h"

#include <qarn/QarnLogger.h>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "dbus/QarnBusDispatcher.h"

volatile sig_atomic_t dbusInProcess = 1;

namespace {

// Lock-free atomics, hence safe in signal context: the dispatcher to wake, and
// how many handlers are using it right now.
std::atomic<QarnBusDispatcher*> wakeDispatcher{nullptr};
std::atomic<int> handlersRunning{0};
static_assert(std::atomic<QarnBusDispatcher*>::is_always_lock_free, "read in signal context");
static_assert(std::atomic<int>::is_always_lock_free, "counted in signal context");

// Lock-free, hence safe to set from the handler.
std::atomic<bool> reloadRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the reload flag is set in signal context");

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

void reloadHandler(int) {
    int savedErrno = errno;
    reloadRequested.store(true);
    ++handlersRunning;
    if (QarnBusDispatcher* dispatcher = wakeDispatcher.load()) {
        dispatcher->wake();
    }
    --handlersRunning;
    errno = savedErrno;
}

void signalHandler(int) {
    int savedErrno = errno;
    dbusInProcess = 0;
    ++handlersRunning;
    if (QarnBusDispatcher* dispatcher = wakeDispatcher.load()) {
        dispatcher->leave();
    }
    --handlersRunning;
    errno = savedErrno;
}

}  // namespace

bool installTerminationSignals(QarnBusDispatcher* dispatcher) {
    wakeDispatcher = dispatcher;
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

bool installReloadSignal(QarnBusDispatcher* dispatcher) {
    wakeDispatcher = dispatcher;
    return installHandler(reloadHandler, SIGHUP, "Cannot catch SIGHUP");
}

void disarmSignals() {
    wakeDispatcher.store(nullptr);
    while (handlersRunning.load() != 0) {
        sched_yield();
    }
}

bool takeReloadRequest() {
    return reloadRequested.exchange(false);
}
