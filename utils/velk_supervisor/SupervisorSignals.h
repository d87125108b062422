// The signals of the supervisor. The termination handler only clears the
// dispatch flag and tells the D-Bus dispatcher to leave (both async-signal-
// safe); the main thread sees the flag once the dispatch iteration returns and
// performs the stop request itself, outside signal context. The reload handler
// (SIGHUP) likewise only records the request and wakes the dispatcher.
#pragma once

#include <csignal>

class QarnBusDispatcher;

// Non-zero while the dispatch loop should run; cleared by the handler.
extern volatile sig_atomic_t dbusInProcess;

// Installs the handler for SIGQUIT, SIGINT and SIGTERM; it wakes `dispatcher`
// (may be null). On failure logs the fatal "Cannot catch ..." line and returns false.
bool installTerminationSignals(QarnBusDispatcher* dispatcher);

// Installs the handler for SIGHUP, which records a reload request and wakes
// `dispatcher` (may be null). On failure logs the fatal "Cannot catch SIGHUP"
// line and returns false.
bool installReloadSignal(QarnBusDispatcher* dispatcher);

// From now on the handlers only record the request and wake nothing; returns
// once no handler still uses the dispatcher, which may then be destroyed.
void disarmSignals();

// Whether a reload was requested since the last call; clears the request, so
// that several signals before the main thread looks make one reload.
bool takeReloadRequest();
