#include "SupervisorSignals.h"

#include <qarn/QarnLogger.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "dbus/QarnBusDispatcher.h"

volatile sig_atomic_t dbusInProcess = 1;

namespace {

QarnBusDispatcher* volatile wakeDispatcher = nullptr;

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
    if (wakeDispatcher) {
        wakeDispatcher->wake();
    }
    errno = savedErrno;
}

void signalHandler(int) {
    int savedErrno = errno;
    dbusInProcess = 0;
    if (wakeDispatcher) {
        wakeDispatcher->leave();
    }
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

bool takeReloadRequest() {
    return reloadRequested.exchange(false);
}
