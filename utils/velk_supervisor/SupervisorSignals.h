// The termination signals of the supervisor. The handler only clears the
// dispatch flag and tells the D-Bus dispatcher to leave (both async-signal-
// safe); the main thread sees the flag once the dispatch iteration returns and
// performs the stop request itself, outside signal context.
#pragma once

#include <csignal>

class QarnBusDispatcher;

// Non-zero while the dispatch loop should run; cleared by the handler.
extern volatile sig_atomic_t dbusInProcess;

// Installs the handler for SIGQUIT, SIGINT and SIGTERM; it wakes `dispatcher`
// (may be null). On failure logs the fatal "Cannot catch ..." line and returns false.
bool installTerminationSignals(QarnBusDispatcher* dispatcher);
