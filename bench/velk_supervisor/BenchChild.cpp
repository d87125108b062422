// Child of the supervisor benchmarks. It appends "start <monotonic ns>" to
// $VELK_BENCH_LOG when it begins; in chain mode (instance name "chain") it
// then appends "exit <ns>" and exits with 19, so that the supervisor starts it
// again at once, until the file $VELK_BENCH_LOG.stop exists. Otherwise it waits
// for SIGUSR1.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void append(const char* path, const char* what, long long ns) {
    char line[64];
    int n = snprintf(line, sizeof(line), "%s %lld\n", what, ns);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line, static_cast<size_t>(n));
        (void)ignored;
        close(fd);
    }
}

void onExitRequest(int) {
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    long long started = nowNs();
    const char* log = getenv("VELK_BENCH_LOG");
    if (!log) {
        return 2;
    }
    append(log, "start", started);
    bool chain = false;
    for (int i = 1; i < argc; ++i) {
        chain = chain || strcmp(argv[i], "--supervisor-config-name=chain") == 0;
    }
    if (chain && access((std::string(log) + ".stop").c_str(), F_OK) != 0) {
        append(log, "exit", nowNs());
        _exit(19);
    }
    signal(SIGUSR1, onExitRequest);
    while (true) {
        pause();
    }
}
