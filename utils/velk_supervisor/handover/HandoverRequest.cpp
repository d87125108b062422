/*
 * Asks a running supervisor to hand over. It reads the pid and counters from the run file, sends
 * SIGUSR2, then polls the run file until the same pid reports more hand-overs or more failures,
 * the process disappears, or the time-out passes. Each outcome prints one line and returns its own
 * code.
 */
#include "handover/HandoverRequest.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "handover/RunFile.h"

namespace HandoverRequest {

int request(const std::string& runPath, std::chrono::milliseconds timeout, std::ostream& out,
            std::ostream& err) {
    RunFileState before;
    // Signal 0 only checks whether the process exists: ESRCH means it does not, while a permission
    // error still counts as running.
    if (!RunFile::read(runPath, before) || (kill(before.pid, 0) != 0 && errno == ESRCH)) {
        err << "velk_supervisor is not running" << std::endl;
        return kNotRunning;
    }
    if (kill(before.pid, SIGUSR2) != 0) {
        err << "Cannot ask velk_supervisor (pid=" << before.pid << ") to hand over: " << strerror(errno)
            << std::endl;
        return kFailed;
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        RunFileState now;
        if (kill(before.pid, 0) != 0 && errno == ESRCH) {
            err << "velk_supervisor (pid=" << before.pid << ") ended during the hand-over" << std::endl;
            return kFailed;
        }
        // A file that cannot be read, or one written under another pid, is ignored and looked at
        // again.
        if (RunFile::read(runPath, now) && now.pid == before.pid) {
            if (now.handovers > before.handovers) {
                out << "velk_supervisor (pid=" << before.pid << ") handed over to a new image of its program"
                    << std::endl;
                return kHandedOver;
            }
            if (now.failures > before.failures) {
                err << "velk_supervisor (pid=" << before.pid
                    << ") could not hand over and carries on; its log says why" << std::endl;
                return kFailed;
            }
        }
        // The file is rewritten by rename; looking at it 50 times a second is cheap.
        poll(nullptr, 0, 20);
    }
    // Rounds down to whole seconds, so a 1500 ms time-out prints "1 s".
    err << "velk_supervisor (pid=" << before.pid << ") did not finish the hand-over within "
        << std::chrono::duration_cast<std::chrono::seconds>(timeout).count() << " s" << std::endl;
    return kFailed;
}

}  // namespace HandoverRequest
