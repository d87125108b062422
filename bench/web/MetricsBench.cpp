// Cost of a "/metrics" scrape with many instances: the management API in this
// process (no socket, no D-Bus) over a real process manager with N sleeping
// bench children and, when the soft NVML loads, its GPUs. The requests are
// taken in turn, round after round, and their medians compared with
// "/stat.json" of the same instances (which has no D-Bus part here) and with
// the smallest answer of the API. One statistics sample (the /proc and NVML
// pass every request pays at most once a second) is timed on its own.
//   build/bin/web_metrics_bench [instances]      (default 200)
#include <fcntl.h>
#include <qarn/QarnLogger.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "CPUStats.h"
#include "SupervisorConfig.h"
#include "process/LaunchTasks.h"
#include "process/VelkManager.h"
#include "video/VideoControl.h"
#include "video/VideoRouter.h"
#include "web/WebApi.h"

namespace {

// Elapsed milliseconds since begin, measured on the steady clock.
double msSince(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

// Upper median of a copy; callers pass 300 or 30 samples, and the GPU samples are checked for
// emptiness before use.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Builds a GET for WebApi::handle; an empty token leaves out the Cookie header, as /metrics and
// /stat.json are requested here.
HttpRequest get(const std::string& uri, const std::string& query, const std::string& token) {
    HttpRequest request;
    request.method = "GET";
    request.uri = uri;
    request.query = query;
    if (!token.empty()) {
        request.headers.emplace_back("Cookie", "token=" + token);
    }
    return request;
}

}  // namespace

int main(int argc, char** argv) {
    // Instance count from the first argument, at least 1, default 200.
    const int instances = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    qarnLoggerFileDescriptor = devNull;
    qarnErrorFileDescriptor = devNull;
    // The manager launches the bench child binary, with no preload library.
    setenv("VELK_SV_PATH_TO_BINARY", VELK_BENCH_CHILD, 1);
    setenv("VELK_SV_PRELOAD_LIBRARY", "", 1);
    char tmpl[] = "/tmp/velk-metrics-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    // The bench children read this variable, so their events go into a log inside the temporary
    // directory.
    setenv("VELK_BENCH_LOG", (dir + "/children.log").c_str(), 1);
    // Its result decides whether the GPU part of each sample is timed below.
    const bool gpus = initNVMLWorkstation();

    // Instances named tv0 to tv199 by default, each with a distinct velk_config.n.
    Json::Value config(Json::arrayValue);
    for (int i = 0; i < instances; ++i) {
        Json::Value instance;
        instance["velk_name_id"] = "tv" + std::to_string(i);
        instance["velk_config"]["n"] = i;
        config.append(instance);
    }
    std::ofstream(dir + "/config.json") << config;
    SupervisorConfig store(dir + "/config.json");
    auto options = std::make_shared<SupervisorOptions>();
    auto pool = std::make_shared<boost::asio::io_context>();
    // The work guard keeps pool->run() from returning while the queue is empty, so poolThread
    // stays available for the answers that arrive later.
    auto guard = boost::asio::make_work_guard(*pool);
    std::thread poolThread([&] { pool->run(); });
    auto cpuStats = std::make_shared<CPUStats>();
    VelkManager manager(pool, cpuStats, std::make_shared<VideoRouter>(), nullptr, options);
    runStartupLaunch(store, manager, *options);

    WebApi::Paths paths;
    paths.usersDirectory = dir + "/";
    paths.sessionsDirectory = dir + "/";
    paths.versionFile = dir + "/version";
    WebApi api(paths, *pool, store, manager, *cpuStats, *options);
    HttpRequest login;
    login.method = "POST";
    login.uri = "/";
    // A URL-encoded login form with data[user]=admin and the default password from WebApi::Paths.
    login.body = "data%5Buser%5D=admin&data%5Bpassword%5D=" + paths.defaultPassword;
    std::smatch match;
    std::string loginAnswer = api.handle(login).bytes;
    // The session token comes from the answer's "token=...;" text; if nothing matches it stays
    // empty and the status and getVersion requests go without a cookie.
    std::string token =
        std::regex_search(loginAnswer, match, std::regex("token=([0-9a-f]+);")) ? match[1].str() : "";

    // Timing order is fixed by this table, and /metrics must stay first because times[0] is the
    // baseline for every ratio.
    const struct {
        const char* name;
        HttpRequest request;
    } requests[] = {
        {"/metrics", get("/metrics", "", "")},
        {"status", get("/", "mode=status", token)},
        {"/stat.json", get("/stat.json", "", "")},
        {"getVersion", get("/", "mode=getVersion", token)},
    };
    // Warm up (and take the first sample), then alternate.
    // "/stat.json" answers later, from the statistics rounds' thread.
    auto finished = [&api](const HttpRequest& request) {
        // A request is finished either by its direct answer or, when answer.later is set, by the
        // answer delivered to the callback.
        HttpAnswer answer = api.handle(request);
        if (answer.later) {
            std::promise<HttpAnswer> promise;
            std::future<HttpAnswer> future = promise.get_future();
            // The promise lives on this frame, so future.get() must wait for the callback before
            // the lambda returns.
            answer.later([&promise](HttpAnswer done) { promise.set_value(std::move(done)); });
            answer = future.get();
        }
        return answer;
    };
    // This first /metrics call both warms the path and gives the answer size that is printed.
    const size_t metricsBytes = finished(requests[0].request).bytes.size();
    for (const auto& r : requests) {
        finished(r.request);
    }
    // 300 rounds, each taking the four requests in turn, so any drift spreads across all of them
    // equally.
    const int kRounds = 300;
    std::vector<std::vector<double>> times(std::size(requests));
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < std::size(requests); ++i) {
            auto begin = std::chrono::steady_clock::now();
            finished(requests[i].request);
            times[i].push_back(msSince(begin));
        }
    }
    // One sample, and its parts: the instances' status files (against reading
    // each whole into a map, as parseProcStatus does) and the GPUs.
    std::vector<pid_t> pids;
    {
        // The manager's mutex is held while reading its configuration names and their pids.
        QarnLock lock(manager.mutex());
        for (const auto& name : manager.configNames()) {
            pids.push_back(manager.processEntry(name).pid);
        }
    }
    std::vector<double> samples, statusFiles, statusMaps, rawReads, nvml;
    for (int round = 0; round < 30; ++round) {
        {
            // updateStats is timed with the manager's mutex held.
            QarnLock lock(manager.mutex());
            auto begin = std::chrono::steady_clock::now();
            cpuStats->updateStats();
            samples.push_back(msSince(begin));
        }
        auto begin = std::chrono::steady_clock::now();
        for (pid_t pid : pids) {
            ProcStatus status;
            ProcInfo::getProcStatus(pid, status);
        }
        statusFiles.push_back(msSince(begin));
        begin = std::chrono::steady_clock::now();
        for (pid_t pid : pids) {
            std::map<std::string, std::string> fields;
            ProcInfo::parseProcStatus(pid, fields);
        }
        statusMaps.push_back(msSince(begin));
        begin = std::chrono::steady_clock::now();
        for (pid_t pid : pids) {
            char buffer[4096];
            // A single read of at most 4096 bytes per file, the floor for reading a status file;
            // anything longer is left unread.
            int fd = open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ssize_t ignored = read(fd, buffer, sizeof buffer);
                (void)ignored;
                close(fd);
            }
        }
        rawReads.push_back(msSince(begin));
        // NVML is timed only when initNVMLWorkstation succeeded; otherwise the GPU column prints
        // 0.
        if (gpus) {
            std::vector<QarnNvidiaDeviceStat> devices;
            begin = std::chrono::steady_clock::now();
            updateNvidiaStats(devices);
            nvml.push_back(msSince(begin));
        }
    }

    const double metrics = median(times[0]);
    printf("%d instances, %s; /metrics answer %zu bytes; %d rounds, medians:\n", instances,
           gpus ? "soft NVML GPUs" : "no NVML", metricsBytes, kRounds);
    for (size_t i = 0; i < std::size(requests); ++i) {
        // Ratios relative to /metrics: at 2.0 ms for /metrics and 0.1 ms for a request, that
        // request's line shows 20.00 x.
        printf("  %-12s %8.3f ms  (/metrics = %.2f x this)\n", requests[i].name, median(times[i]),
               metrics / median(times[i]));
    }
    printf("  one statistics sample (/proc of every instance, NVML): %.3f ms, at most once a second\n",
           median(samples));
    printf(
        "    of which %zu status files %.3f ms (whole files into maps: %.3f ms, %.2f x; one read() each: "
        "%.3f ms), "
        "GPUs %.3f ms\n",
        pids.size(), median(statusFiles), median(statusMaps), median(statusMaps) / median(statusFiles),
        median(rawReads), nvml.empty() ? 0.0 : median(nvml));
    // Estimated as the /metrics median plus the sample median, as two separate measurements added
    // together.
    printf("  /metrics with a fresh sample: about %.3f ms\n", metrics + median(samples));

    // Shutdown order: finish the manager, release the work guard, stop the pool, then join its
    // thread.
    manager.monitorComplete();
    guard.reset();
    pool->stop();
    poolThread.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
