// Lines per second of qarnLoggerPuts to a regular file, against the floor its contract sets: one
// isatty() and one write() of the same pre-formatted bytes per line. The runs alternate and the medians
// are compared. Goal: the logger reaches at least 95 % of the floor's rate.
//   logger_bench [lines] [directory] [rounds]
#include <qarn/QarnLogger.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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

// The floor: the terminal test and the single write that every line makes.
double floorRun(int fd, int lines, const std::string& line) {
    double start = now();
    for (int i = 0; i < lines; ++i) {
        if (isatty(fd) > 0)
            return -1;
        ssize_t ignored = write(fd, line.data(), line.size());
        (void)ignored;
    }
    return now() - start;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? atoi(argv[1]) : 10000;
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

    const int rounds = argc > 3 ? atoi(argv[3]) : 101;
    std::vector<double> logger, floor;
    for (int round = 0; round < rounds; ++round) {
        if (ftruncate(fd, 0) != 0)
            return 1;
        floor.push_back(floorRun(fd, lines, line));
        if (ftruncate(fd, 0) != 0)
            return 1;
        logger.push_back(loggerRun(fd, lines));
    }
    close(fd);
    unlink(path.c_str());

    const double loggerTime = median(logger), floorTime = median(floor);
    printf("line length        %zu bytes, %d lines per run, medians of %d alternated runs\n", line.size(),
           lines, rounds);
    printf("isatty + write     %10.0f lines/s  (%.3f us per line)\n", lines / floorTime,
           1e6 * floorTime / lines);
    printf("qarnLoggerPuts     %10.0f lines/s  (%.3f us per line)\n", lines / loggerTime,
           1e6 * loggerTime / lines);
    printf("logger / floor     %9.1f %%  (goal >= 95 %%)\n", 100.0 * floorTime / loggerTime);
    return 0;
}
