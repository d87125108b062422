/*
 * Finds this process's children by scanning /proc for entries whose stat line names this pid as
 * parent, and ends them through pidfds. Signals sent through a pidfd reach that same process even
 * if its pid number is later reused. endAll first asks each child to exit, then polls the pidfds
 * until all have exited or the deadline passes. After the deadline it kills the stragglers with
 * their groups and waits up to five more seconds. Finally it reaps each child that has ended,
 * after killing whatever is left in its group.
 */
#include "handover/PreviousChildren.h"

#include <dirent.h>
#include <poll.h>
#include <qarn/QarnLogger.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace PreviousChildren {

namespace {

// The parent pid of /proc/<pid>/stat: the field after the state, which
// follows the command name's closing parenthesis (the name may hold any byte).
pid_t parentOf(const std::string& pid) {
    // A vanished process gives an empty line, which fails the check below, so the result is -1.
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text;
    std::getline(in, text);
    // The last ')' is searched so that a name such as "a) b" still ends where the real name ends.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    char state = 0;
    int parent = -1;
    // The field after ')' is the state and the next one is the parent; an unreadable line gives
    // -1, which never equals a real pid.
    if (sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) {
        return -1;
    }
    return parent;
}

}  // namespace

std::vector<pid_t> list() {
    std::vector<pid_t> children;
    const pid_t self = getpid();
    DIR* dir = opendir("/proc");
    if (!dir) {
        return children;
    }
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Only all-digit names are processes; ".", ".." and "self" are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (parentOf(name) == self) {
            children.push_back(static_cast<pid_t>(atoi(name.c_str())));
        }
    }
    closedir(dir);
    return children;
}

size_t endAll(std::chrono::milliseconds deadline) {
    struct Child {
        pid_t pid;
        int handle;
    };
    std::vector<Child> children;
    for (pid_t pid : list()) {
        // A child whose pidfd cannot be opened is skipped and is not counted in the result.
        const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (handle < 0) {
            continue;
        }
        syscall(SYS_pidfd_send_signal, handle, SIGUSR1, nullptr, 0);
        // SIGCONT lets a stopped child run, so that it can act on the SIGUSR1 it was sent.
        syscall(SYS_pidfd_send_signal, handle, SIGCONT, nullptr, 0);
        QARN_INF("Velk process of the previous program image was requested for exit (pid=%d)", pid);
        children.push_back({pid, handle});
    }
    // The deadline counts from after every request has been sent.
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool killed = false;
    // A process that even SIGKILL does not end (stuck in the kernel) must not hold the start for ever.
    const auto giveUp = until + std::chrono::seconds(5);
    for (;;) {
        std::vector<struct pollfd> fds;
        std::vector<const Child*> running;
        for (const Child& child : children) {
            siginfo_t info = {};
            // WNOWAIT leaves an exited child a zombie, so its pid stays reserved for the group
            // kill and waitpid below; a waitid error or si_pid 0 counts as still running.
            if (waitid(static_cast<idtype_t>(P_PIDFD), child.handle, &info, WEXITED | WNOHANG | WNOWAIT) !=
                    0 ||
                info.si_pid == 0) {
                fds.push_back({child.handle, POLLIN, 0});
                running.push_back(&child);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (fds.empty() || now >= giveUp) {
            break;
        }
        // Runs at most once, and only for the children still running at that moment.
        if (now >= until && !killed) {
            for (const Child* child : running) {
                QARN_WRN("Velk has not exited %lld ms after the exit request, sending SIGKILL (pid=%d)",
                         static_cast<long long>(deadline.count()), child->pid);
                // A negative pid targets the process group whose id is the child's pid.
                kill(-child->pid, SIGKILL);
                syscall(SYS_pidfd_send_signal, child->handle, SIGKILL, nullptr, 0);
            }
            killed = true;
        }
        // The wait is capped at one second and is extended by 1 ms so it is never zero. With 2500
        // ms left it waits 1001 ms; with 0 left it waits 1 ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>((killed ? giveUp : until) - now);
        ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)) + 1);
    }
    // A child still running after giveUp is logged and its pidfd closed without reaping, yet it is
    // still counted.
    for (const Child& child : children) {
        siginfo_t info = {};
        if (waitid(static_cast<idtype_t>(P_PIDFD), child.handle, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == 0) {
            QARN_ERR("Failed on waiting velk process, it did not end (pid=%d)", child.pid);
            close(child.handle);
            continue;
        }
        int status = 0;
        // Whatever the child forked goes with it; the group id is still reserved by the zombie.
        kill(-child.pid, SIGKILL);
        // Only EINTR is retried; this call reaps the zombie left by WNOWAIT.
        while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        close(child.handle);
    }
    return children.size();
}

}  // namespace PreviousChildren
