// The last lines of an instance's log ("getLog") from a 1 GiB log, against the
// same last lines from a 1 MiB log: reading from the end must cost the same
// whatever the size. The two are taken in turn, round after round, with the
// page cache warm and after the files' pages were dropped (cold), and their
// medians compared.
//   build/bin/web_log_tail_bench [MiB of the large log]      (default 1024)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/LogTail.h"

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A log of `bytes` made of numbered lines of about 100 bytes.
bool writeLog(const std::string& path, size_t bytes) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    std::vector<char> buffer(1 << 20);
    size_t written = 0;
    size_t line = 0;
    while (written < bytes) {
        size_t used = 0;
        while (used + 128 < buffer.size()) {
            used +=
                static_cast<size_t>(snprintf(&buffer[used], 128,
                                             "2026-12-13 10:00:00.000 [INF] [Transcoder.cpp:120] line %zu "
                                             "of the transcoder's log, padded to a usual length\n",
                                             line++));
        }
        written += fwrite(buffer.data(), 1, used, file);
    }
    return fclose(file) == 0;
}

void dropCache(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

double timeTail(const std::string& path, size_t lines, bool cold) {
    if (cold) {
        dropCache(path);
    }
    auto begin = std::chrono::steady_clock::now();
    LogTail tail = readLogTail(path, lines);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    if (tail.lines.size() != lines || !tail.error.empty()) {
        fprintf(stderr, "unexpected tail of %s: %zu lines, %s\n", path.c_str(), tail.lines.size(),
                tail.error.c_str());
        exit(1);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t largeMiB = argc > 1 ? std::max(1, atoi(argv[1])) : 1024;
    char dir[] = "/tmp/velk-log-tail-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string large = std::string(dir) + "/large.log";
    const std::string small = std::string(dir) + "/small.log";
    printf("writing a %zu MiB log and a 1 MiB log in %s\n", largeMiB, dir);
    if (!writeLog(large, largeMiB << 20) || !writeLog(small, 1 << 20)) {
        perror("write");
        return 1;
    }
    const int kRounds = 51;
    printf("%-6s %-5s %14s %14s %8s\n", "lines", "cache", "large (ms)", "1 MiB (ms)", "ratio");
    for (size_t lines : {200, 1000}) {
        for (bool cold : {false, true}) {
            std::vector<double> a, b;
            for (int round = 0; round < kRounds; ++round) {
                a.push_back(timeTail(large, lines, cold));
                b.push_back(timeTail(small, lines, cold));
            }
            printf("%-6zu %-5s %14.3f %14.3f %8.2f\n", lines, cold ? "cold" : "warm", median(a), median(b),
                   median(a) / median(b));
        }
    }
    unlink(large.c_str());
    unlink(small.c_str());
    rmdir(dir);
    return 0;
}
