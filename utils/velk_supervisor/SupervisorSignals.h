// The signals of the supervisor. The termination handler only clears the
// run flag and wakes the main thread through an eventfd (both async-signal-
// safe); the main thread sees the flag once it wakes and performs the stop
// request itself, outside signal context. The reload handler (SIGHUP) and the
// hand-over handler (SIGUSR2) likewise only record the request and wake it.
#pragma once

#include <csignal>

// Non-zero while the main loop should run; cleared by the handler.
extern volatile sig_atomic_t dbusInProcess;

// Installs the handler for SIGQUIT, SIGINT and SIGTERM; it writes to the
// eventfd `wakeFd` (may be -1). On failure logs the fatal "Cannot catch ..."
// line and returns false.
bool installTerminationSignals(int wakeFd);

// Installs the handler for SIGHUP, which records a reload request and wakes
// `wakeFd`. On failure logs the fatal "Cannot catch SIGHUP" line and returns false.
bool installReloadSignal(int wakeFd);

// Installs the handler for SIGUSR2, which records a hand-over request and
// wakes `wakeFd`. On failure logs the fatal "Cannot catch SIGUSR2" line and returns false.
bool installHandoverSignal(int wakeFd);

// The signals above, blocked (before a hand-over's exec: the new image
// receives what arrives meanwhile once it has its handlers) or unblocked
// (once the handlers are in place).
void blockSupervisorSignals(bool block);

// From now on the handlers only record the request and wake nothing; returns
// once no handler still uses the descriptor, which may then be closed.
void disarmSignals();

// A fatal condition found on another thread (a spawn no retry can mend): the
// main thread leaves its loop as for a termination signal, shuts
// down in order and exits with status 1. Lock-free: callable from any thread,
// with any lock held.
void requestFatalStop();
bool fatalStopRequested();

// Whether a reload was requested since the last call; clears the request, so
// that several signals before the main thread looks make one reload.
bool takeReloadRequest();

// Whether a hand-over was requested since the last call; clears the request.
bool takeHandoverRequest();
