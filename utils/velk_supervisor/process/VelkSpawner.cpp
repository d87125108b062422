#include "process/VelkSpawner.h"

#include <fcntl.h>
#include <qarn/QarnLogger.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process/VelkManager.h"

extern char** environ;

namespace {

const char* const kPreloadVariable = "VELK_SV_PRELOAD_LIBRARY";
const char* const kDefaultPreloadLibrary = "/usr/lib/libqarnallocproxy.so";

// What the child tells the parent before it execs (or instead of exec'ing).
enum ChildStep : int32_t {
    kInitialLimits = 1,
    kNewLimits,
    kSetLimitsFailed,
    kProcessGroupFailed,
    kDeathSignalFailed,
    kExecFailed,
};

struct ChildReport {
    int32_t step;
    int32_t error;
    uint64_t soft;
    uint64_t hard;
};

// Everything the child uses, built before the child starts so that it allocates nothing.
struct ChildPlan {
    std::vector<std::string> argStorage;
    std::vector<char*> argv;
    std::vector<std::string> envStorage;
    std::vector<char*> envp;
    std::vector<std::string> candidates;  // program paths to try, in PATH order
    bool hasLimit = false;
    struct rlimit limit = {0, 0};
    bool initialLimitReport = true;
    int stderrFd = -1;
    sigset_t originalMask;
    pid_t parentPid = 0;
};

void buildPlan(const SpawnRequest& request, ChildPlan& plan) {
    plan.argStorage = request.arguments;
    for (auto& arg : plan.argStorage) {
        plan.argv.push_back(&arg[0]);
    }
    plan.argv.push_back(nullptr);

    const std::string preload = std::string("LD_PRELOAD=") + VelkSpawner::preloadLibrary();
    for (char** env = environ; env && *env; ++env) {
        if (strncmp(*env, "LD_PRELOAD=", 11) != 0) {
            plan.envStorage.emplace_back(*env);
        }
    }
    plan.envStorage.push_back(preload);
    for (auto& entry : plan.envStorage) {
        plan.envp.push_back(&entry[0]);
    }
    plan.envp.push_back(nullptr);

    // The same search as execvp: a name with a slash is used as it is, any
    // other name is tried in every PATH directory (an empty one is the current one).
    const std::string& program = request.programPath;
    if (program.empty() || program.find('/') != std::string::npos) {
        plan.candidates.push_back(program);
    } else {
        const char* pathVar = getenv("PATH");
        std::string path = pathVar ? pathVar : "/bin:/usr/bin";
        size_t start = 0;
        while (true) {
            size_t end = path.find(':', start);
            std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            plan.candidates.push_back(dir.empty() ? program : dir + "/" + program);
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }

    if (request.virtualMemoryLimit) {
        plan.hasLimit = true;
        plan.limit.rlim_cur = request.virtualMemoryLimit->first;
        plan.limit.rlim_max = request.virtualMemoryLimit->second;
    }
    plan.initialLimitReport = request.initialLimitReport;
    plan.stderrFd = request.stderrFd;
    plan.parentPid = getpid();
}

// Filled by the child in the parent's memory (the child shares it until exec).
struct ChildReports {
    ChildReport entries[8];
    int count = 0;
};

void report(ChildReports& out, int32_t step, int32_t error, uint64_t soft = 0, uint64_t hard = 0) {
    if (out.count < 8) {
        out.entries[out.count++] = ChildReport{step, error, soft, hard};
    }
}

// Runs in the child until exec: async-signal-safe calls only, and no write to
// shared memory except `reports`.
[[noreturn]] void runChild(const ChildPlan& plan, ChildReports& reports) {
    // The supervisor's own handlers must not run in the child; dispositions
    // it ignores stay ignored.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
            current.sa_handler != SIG_IGN) {
            sigaction(sig, &dfl, nullptr);
        }
    }
    sigprocmask(SIG_SETMASK, &plan.originalMask, nullptr);

    if (setpgid(0, 0) != 0) {
        report(reports, kProcessGroupFailed, errno);
        _exit(1);
    }
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        report(reports, kDeathSignalFailed, errno);
        _exit(1);
    }
    // The supervisor may have gone before the death signal was armed.
    if (getppid() != plan.parentPid) {
        _exit(1);
    }
    struct rlimit current;
    if (plan.initialLimitReport && getrlimit(RLIMIT_AS, &current) == 0) {
        report(reports, kInitialLimits, 0, current.rlim_cur, current.rlim_max);
    }
    if (plan.hasLimit) {
        if (setrlimit(RLIMIT_AS, &plan.limit) != 0) {
            report(reports, kSetLimitsFailed, errno);
        } else if (getrlimit(RLIMIT_AS, &current) == 0) {
            report(reports, kNewLimits, 0, current.rlim_cur, current.rlim_max);
        }
    }
    // dup2 leaves the new descriptor open across exec.
    if (plan.stderrFd >= 0 && plan.stderrFd != STDERR_FILENO) {
        dup2(plan.stderrFd, STDERR_FILENO);
    }
    int execError = ENOENT;
    bool sawAccess = false;
    for (const auto& candidate : plan.candidates) {
        execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
        execError = errno;
        if (execError == EACCES) {
            sawAccess = true;
        } else if (execError != ENOENT && execError != ENOTDIR) {
            break;
        }
    }
    if (sawAccess && (execError == ENOENT || execError == ENOTDIR)) {
        execError = EACCES;
    }
    report(reports, kExecFailed, execError);
    _exit(1);
}

void logReport(const ChildReport& r, pid_t pid, const std::string& name) {
    const char* n = name.c_str();
    switch (r.step) {
        case kInitialLimits:
            printLimitReport("Initial maximum virtual memory limits", r.soft, r.hard, pid, name);
            break;
        case kNewLimits:
            printLimitReport("New maximum virtual memory limits", r.soft, r.hard, pid, name);
            break;
        case kSetLimitsFailed:
            QARN_ERR("Failed to set limits on velk process, %s (name_id=%s) (pid=%d)", strerror(r.error), n,
                     pid);
            break;
        case kProcessGroupFailed:
            QARN_ERR("Failed moving velk process to new process group, %s (name_id=%s) (pid=%d)",
                     strerror(r.error), n, pid);
            break;
        case kDeathSignalFailed:
            QARN_ERR("Failed to set PR_SET_PDEATHSIG option, %s (name_id=%s) (pid=%d)", strerror(r.error), n,
                     pid);
            break;
        case kExecFailed:
            QARN_ERR("Failed to execute velk process, %s (name_id=%s) (pid=%d)", strerror(r.error), n, pid);
            break;
        default:
            break;
    }
}

struct CloneArgs {
    const ChildPlan* plan;
    ChildReports reports;
};

int childMain(void* arg) {
    CloneArgs* args = static_cast<CloneArgs*>(arg);
    runChild(*args->plan, args->reports);
}

// Starts the child like vfork (it shares the parent's memory on a stack of its
// own, and this thread waits until it has exec'd or exited), so that no page
// table is copied and the child's reports need no pipe.
void forkAndExec(const SpawnRequest& request, pid_t& pid, int& forkErrno, std::vector<ChildReport>& reports) {
    constexpr size_t kStackSize = 256 * 1024;
    ChildPlan plan;
    buildPlan(request, plan);
    void* stack =
        mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        forkErrno = errno;
        return;
    }
    CloneArgs args;
    args.plan = &plan;
    // No signal may run the supervisor's handler in the child before it has
    // reset them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &plan.originalMask);
    pid = clone(childMain, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    int savedErrno = errno;
    pthread_sigmask(SIG_SETMASK, &plan.originalMask, nullptr);
    munmap(stack, kStackSize);
    if (pid < 0) {
        forkErrno = savedErrno;
        return;
    }
    reports.assign(args.reports.entries, args.reports.entries + args.reports.count);
}

}  // namespace

std::string VelkSpawner::preloadLibrary() {
    const char* value = getenv(kPreloadVariable);
    return value ? value : kDefaultPreloadLibrary;
}

pid_t VelkSpawner::spawnHere(const SpawnRequest& request, int& forkErrno, std::string* execFailure) {
    pid_t pid = -1;
    std::vector<ChildReport> reports;
    forkErrno = 0;
    forkAndExec(request, pid, forkErrno, reports);
    for (const auto& r : reports) {
        logReport(r, pid, request.name);
        if (r.step == kExecFailed && execFailure) {
            *execFailure = std::string("Failed to execute velk process, ") + strerror(r.error);
        }
    }
    return pid;
}
