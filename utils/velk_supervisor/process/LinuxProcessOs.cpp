// Children held by pidfds. A pidfd becomes readable when its child ends;
// waitid(P_PIDFD) reads the end without reaping (WNOWAIT) so that the child's
// process group can still be killed before its pid is released.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "process/ProcessOs.h"
#include "process/SpawnThread.h"

namespace {

// Through syscall(): the C library's declarations of these lack C linkage in
// some versions.
int openHandle(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int sendThroughHandle(int handle, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0));
}

// The wait status waitpid would have given for `info`.
int waitStatusOf(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            return (info.si_status & 0xff) << 8;
        case CLD_KILLED:
            return info.si_status & 0x7f;
        case CLD_DUMPED:
            return (info.si_status & 0x7f) | 0x80;
        case CLD_STOPPED:
        case CLD_TRAPPED:
            return ((info.si_status & 0xff) << 8) | 0x7f;
        case CLD_CONTINUED:
            return 0xffff;
        default:
            return 0;
    }
}

class LinuxProcessOs : public ProcessOs {
public:
    LinuxProcessOs() : _wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (_wakeFd < 0) {
            throw std::runtime_error("eventfd failed");
        }
    }
    ~LinuxProcessOs() override { close(_wakeFd); }

    // The child's standard error goes to a pipe whose read end the caller gets.
    Spawned spawn(const SpawnRequest& plain) override {
        SpawnRequest request = plain;
        int errorPipe[2] = {-1, -1};
        if (pipe2(errorPipe, O_CLOEXEC) == 0) {
            request.stderrFd = errorPipe[1];
        }
        Spawned result = spawnChild(request);
        if (errorPipe[1] >= 0) {
            close(errorPipe[1]);
        }
        if (errorPipe[0] >= 0 && result.pid > 0) {
            fcntl(errorPipe[0], F_SETFL, O_NONBLOCK);
            result.errorPipe = errorPipe[0];
        } else if (errorPipe[0] >= 0) {
            close(errorPipe[0]);
        }
        return result;
    }

    Spawned spawnChild(const SpawnRequest& request) {
        Spawned result;
        auto body = [&] { result.pid = VelkSpawner::spawnHere(request, result.error, &result.execFailure); };
        if (SpawnThread* thread = SpawnThread::installed()) {
            if (!thread->run(body)) {
                result.error = ESHUTDOWN;
                return result;
            }
        } else {
            body();
        }
        if (result.pid > 0) {
            // Nothing else reaps this child, so its pid is still its own here.
            result.handle = openHandle(result.pid);
            if (result.handle < 0) {
                result.error = errno;
                kill(result.pid, SIGKILL);
                waitpid(result.pid, nullptr, 0);
                result.pid = -1;
            }
        }
        return result;
    }

    int adopt(pid_t pid, int& error) override {
        const int handle = openHandle(pid);
        if (handle < 0) {
            error = errno;
            return -1;
        }
        // Only a child of this process can be waited for through its handle.
        siginfo_t info = {};
        if (waitid(static_cast<idtype_t>(P_PIDFD), handle, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            error = errno;
            close(handle);
            return -1;
        }
        return handle;
    }

    bool programReplaced(pid_t pid) override {
        // The link names the file the process was started from, marked once
        // that file is gone from its folder (a package replaces it by rename).
        char target[4096];
        const ssize_t n =
            readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target) - 1);
        static const std::string kDeleted = " (deleted)";
        const std::string path(target, n > 0 ? static_cast<size_t>(n) : 0);
        return path.size() > kDeleted.size() &&
               path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
    }

    int signal(int handle, int sig) override { return sendThroughHandle(handle, sig) == 0 ? 0 : errno; }

    int signalGroup(pid_t group, int sig) override { return kill(-group, sig) == 0 ? 0 : errno; }

    Change poll(int handle, int& status) override {
        siginfo_t info = {};
        if (waitid(static_cast<idtype_t>(P_PIDFD), handle, &info,
                   WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == 0) {
            return Change::None;
        }
        status = waitStatusOf(info);
        if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
            return Change::Ended;
        }
        // Consume the stop or continue; an end that came meanwhile stays.
        siginfo_t consumed = {};
        waitid(static_cast<idtype_t>(P_PIDFD), handle, &consumed, WSTOPPED | WCONTINUED | WNOHANG);
        return Change::StoppedOrContinued;
    }

    void release(int handle) override {
        siginfo_t info = {};
        while (waitid(static_cast<idtype_t>(P_PIDFD), handle, &info, WEXITED) != 0 && errno == EINTR) {
        }
        close(handle);
    }

    void wait(const std::vector<int>& handles, Clock::time_point until) override {
        std::vector<struct pollfd> fds;
        fds.reserve(handles.size() + 1);
        fds.push_back({_wakeFd, POLLIN, 0});
        for (int handle : handles) {
            fds.push_back({handle, POLLIN, 0});
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        const int timeout = left <= 0 ? 0 : left > 60000 ? 60000 : static_cast<int>(left) + 1;
        if (::poll(fds.data(), fds.size(), timeout) > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count;
            while (read(_wakeFd, &count, sizeof(count)) > 0) {
            }
        }
    }

    void wake() override {
        const uint64_t one = 1;
        (void)!write(_wakeFd, &one, sizeof(one));
    }

    Clock::time_point now() override { return Clock::now(); }

private:
    const int _wakeFd;
};

}  // namespace

std::shared_ptr<ProcessOs> makeLinuxProcessOs() {
    return std::make_shared<LinuxProcessOs>();
}
