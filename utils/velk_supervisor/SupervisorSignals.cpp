#include "SupervisorSignals.h"

#include <qarn/QarnLogger.h>

#include <cerrno>
#include <cstring>

#include "dbus/QarnBusDispatcher.h"

volatile sig_atomic_t dbusInProcess = 1;

namespace {

QarnBusDispatcher* volatile wakeDispatcher = nullptr;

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
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    const struct {
        int signal;
        const char* message;
    } signals[] = {
        {SIGQUIT, "Cannot catch SIGQUIT"},
        {SIGINT, "Cannot catch SIGINT"},
        {SIGTERM, "Cannot catch SIGTERM"},
    };
    for (const auto& s : signals) {
        if (sigaction(s.signal, &action, nullptr) != 0) {
            QARN_FTL("%s", s.message);
            return false;
        }
    }
    return true;
}
