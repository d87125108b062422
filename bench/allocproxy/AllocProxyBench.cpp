// Cost of libqarnallocproxy.so in alloc_churn (nothing but allocation calls, or each new block filled),
// against no preload and against the thinnest interposer of the same five functions
// (minimal_interposer.c). Two measures:
// - instructions, counted by valgrind's cachegrind when it is installed (exact and free of noise);
// - CPU time of the child (user + system), runs alternated, medians.
// Goal: the proxy's added instructions at most twice the thinnest interposer's.
//   allocproxy_bench [rounds] [operations in millions] [operations in millions under cachegrind]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

struct Variant {
    const char* name;
    const char* preload;  // null: nothing preloaded
};

const Variant kVariants[] = {{"no preload", nullptr},
                             {"thinnest interposer", QARN_MINIMAL_INTERPOSER_LIBRARY},
                             {"allocation proxy", QARN_ALLOCPROXY_LIBRARY}};

// Runs argv with the variant's LD_PRELOAD, stdout to /dev/null and stderr to `stderrPath` when given;
// the child's CPU time.
double runOnce(const Variant& variant, std::vector<std::string> args, const char* stderrPath = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("LD_PRELOAD=", 0) != 0)
            env.push_back(*e);
    if (variant.preload)
        env.push_back(std::string("LD_PRELOAD=") + variant.preload);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    FILE* devnull = fopen("/dev/null", "w");
    FILE* errors = stderrPath ? fopen(stderrPath, "w") : nullptr;

    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(devnull), 1);
        if (errors)
            dup2(fileno(errors), 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    fclose(devnull);
    if (errors)
        fclose(errors);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed under %s: status %d\n", args[0].c_str(), variant.name, status);
        exit(1);
    }
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Instructions of one run under cachegrind, or -1 when valgrind is missing.
double instructions(const Variant& variant, const std::string& millions, const char* mode) {
    const char* valgrind = "/usr/bin/valgrind";
    if (access(valgrind, X_OK) != 0)
        return -1;
    char path[] = "/tmp/qarn_allocproxy_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return -1;
    close(fd);
    runOnce(variant,
            {valgrind, "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null",
             QARN_ALLOC_CHURN, millions, mode},
            path);
    double refs = -1;
    FILE* f = fopen(path, "r");
    char line[512];
    while (f && fgets(line, sizeof(line), f)) {
        const char* at = strstr(line, "I   refs:");
        if (at) {
            std::string digits;
            for (const char* c = at + 9; *c; ++c)
                if (*c >= '0' && *c <= '9')
                    digits += *c;
            refs = atof(digits.c_str());
        }
    }
    if (f)
        fclose(f);
    unlink(path);
    return refs;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 11;
    const std::string millions = argc > 2 ? argv[2] : "10";
    const std::string gridMillions = argc > 3 ? argv[3] : "2";
    for (const char* mode : {"bare", "fill"}) {
        std::vector<double> cpu[3];
        for (int i = 0; i < rounds; ++i)
            for (int v = 0; v < 3; ++v)
                cpu[v].push_back(runOnce(kVariants[v], {QARN_ALLOC_CHURN, millions, mode}));
        printf("alloc_churn %s\n", mode);
        printf("  %-20s %16s %10s %18s\n", "", "instructions", "added", "CPU s (median)");
        double refs[3];
        for (int v = 0; v < 3; ++v) {
            refs[v] = instructions(kVariants[v], gridMillions, mode);
            printf("  %-20s %16.0f %9.2f%% %12.3f %+5.1f%%\n", kVariants[v].name, refs[v],
                   100.0 * (refs[v] / refs[0] - 1.0), median(cpu[v]),
                   100.0 * (median(cpu[v]) / median(cpu[0]) - 1.0));
        }
        if (refs[0] > 0)
            printf("  added instructions, proxy / thinnest interposer: %.2f  (goal <= 2)\n",
                   (refs[2] - refs[0]) / (refs[1] - refs[0]));
        printf("  (instructions: %s million operations under cachegrind; CPU: %s million, %d rounds)\n",
               gridMillions.c_str(), millions.c_str(), rounds);
    }
    return 0;
}
