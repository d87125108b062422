// Lines per second of qarnLoggerPuts to a regular file, against a bare write() of a pre-formatted
// line of the same length (one system call per line is the bound). Goal: at least 80 % of it.
//   logger_bench [lines] [directory]
#include <qarn/QarnLogger.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double loggerRun(int fd, int lines) {
    double start = now();
    for (int i = 0; i < lines; ++i)
        qarnLoggerPuts(fd, false, QarnLogInfo, __FILE__, __LINE__,
                       "processed packet %d of stream %s (pid=%d)", i, "cam-1", 4242);
    return now() - start;
}

double bareRun(int fd, int lines, const std::string& line) {
    double start = now();
    for (int i = 0; i < lines; ++i) {
        ssize_t ignored = write(fd, line.data(), line.size());
        (void)ignored;
    }
    return now() - start;
}

// The terminal test that every line makes (one system call, like the write itself).
double isattyRun(int fd, int lines) {
    double start = now();
    for (int i = 0; i < lines; ++i)
        isatty(fd);
    return now() - start;
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? atoi(argv[1]) : 200000;
    std::string dir = argc > 2 ? argv[2] : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string path = dir + "/logger_bench.XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    fcntl(fd, F_SETFL, O_APPEND);

    // The bare line: one logger line as it lands in the file, so both sides write the same bytes.
    qarnLoggerPuts(fd, false, QarnLogInfo, __FILE__, __LINE__, "processed packet %d of stream %s (pid=%d)",
                   100000, "cam-1", 4242);
    struct stat st;
    fstat(fd, &st);
    std::string line(st.st_size, '\0');
    if (pread(fd, &line[0], line.size(), 0) != static_cast<ssize_t>(line.size()))
        return 1;

    double bestLogger = 1e9, bestBare = 1e9, bestIsatty = 1e9;
    for (int round = 0; round < 5; ++round) {
        if (ftruncate(fd, 0) != 0)
            return 1;
        bestBare = std::min(bestBare, bareRun(fd, lines, line));
        if (ftruncate(fd, 0) != 0)
            return 1;
        bestLogger = std::min(bestLogger, loggerRun(fd, lines));
        bestIsatty = std::min(bestIsatty, isattyRun(fd, lines));
    }
    close(fd);
    unlink(path.c_str());

    printf("line length      %zu bytes, %d lines per run, best of 5\n", line.size(), lines);
    printf("bare write       %10.0f lines/s\n", lines / bestBare);
    printf("qarnLoggerPuts   %10.0f lines/s\n", lines / bestLogger);
    printf("logger / bound   %9.1f %%  (goal >= 80 %%)\n", 100.0 * bestBare / bestLogger);
    printf("per line: write %.2f us, isatty %.2f us, logger %.2f us\n", 1e6 * bestBare / lines,
           1e6 * bestIsatty / lines, 1e6 * bestLogger / lines);
    return 0;
}
