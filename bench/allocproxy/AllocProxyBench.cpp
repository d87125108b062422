// Run time of alloc_churn with and without libqarnallocproxy.so preloaded, alternating, best of N.
// CPU time of the child (user + system) is compared, which a busy machine disturbs less than wall
// time. Goal: at most 3 % overhead.
//   allocproxy_bench [rounds] [operations in millions]
// Two workloads: "bare" (nothing but allocation calls) and "fill" (each new block is filled).
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

namespace {

double seconds(const struct timeval& tv) {
    return tv.tv_sec + tv.tv_usec * 1e-6;
}

// CPU time of one run of the churn program; stdout goes to /dev/null.
double runOnce(bool preload, const std::string& millions, const std::string& mode) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("LD_PRELOAD=", 0) != 0)
            env.push_back(*e);
    if (preload)
        env.push_back(std::string("LD_PRELOAD=") + QARN_ALLOCPROXY_LIBRARY);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string program = QARN_ALLOC_CHURN, arg = millions, modeArg = mode;
    char* argv[] = {&program[0], &arg[0], &modeArg[0], nullptr};
    FILE* devnull = fopen("/dev/null", "w");

    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(devnull), 1);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    double elapsed = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    fclose(devnull);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "churn failed: status %d\n", status);
        exit(1);
    }
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 11;
    std::string millions = argc > 2 ? argv[2] : "10";
    for (const char* mode : {"bare", "fill"}) {
        double bestPlain = 1e9, bestProxy = 1e9;
        for (int i = 0; i < rounds; ++i) {
            bestPlain = std::min(bestPlain, runOnce(false, millions, mode));
            bestProxy = std::min(bestProxy, runOnce(true, millions, mode));
        }
        printf("alloc_churn %s, %s million operations, best of %d\n", mode, millions.c_str(), rounds);
        printf("  without proxy   %8.3f s CPU\n", bestPlain);
        printf("  with proxy      %8.3f s CPU\n", bestProxy);
        printf("  overhead        %7.1f %%  (goal <= 3 %%)\n", 100.0 * (bestProxy / bestPlain - 1.0));
    }
    return 0;
}
