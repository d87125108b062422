/*
 * Runs a callback in a forked child that writes to two pipes, collects what it wrote, and returns
 * its exit status. Both pipes are created close-on-exec, so anything the body executes does not
 * inherit them.
 */
#include "ForkedChild.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildProgram.h"

namespace testkit {

ForkResult runForked(const std::function<void(int log, int error)>& body, int timeoutMs) {
    ForkResult result;
    int log[2];
    int error[2];
    if (pipe2(log, O_CLOEXEC) != 0) {
        return result;
    }
    // If the second pipe fails, the first one is closed so no descriptors leak.
    if (pipe2(error, O_CLOEXEC) != 0) {
        close(log[0]);
        close(log[1]);
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(log[0]);
        close(error[0]);
        body(log[1], error[1]);
        // _exit skips destructors and atexit handlers of the copied test program.
        _exit(100);  // nothing ended the process
    }
    // The parent must drop its copies of the write ends, or readPipe would never see end of file.
    close(log[1]);
    close(error[1]);
    // When fork fails, nothing is read and status stays -1.
    if (pid > 0) {
        result.error = readPipe(error[0], timeoutMs);
        result.log = readPipe(log[0], timeoutMs);
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        }
    }
    close(log[0]);
    close(error[0]);
    return result;
}

}  // namespace testkit
