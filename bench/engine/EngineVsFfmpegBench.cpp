// One transcode of a 10-second 640x360 H.264 clip to 320x180 H.264 (CBR 1 Mbit/s, 2 B-frames, GOP 50,
// libx264 with one thread): each soft engine plug-in through the harness against the ffmpeg CLI with
// the same settings, and ffmpeg's decode alone as the floor they share. The runs alternate (engine,
// CLI, engine, CLI, ...) and the medians of the children's CPU time (user + system; a busy machine
// disturbs it less than wall time) and wall time are compared as ratios. Goal: engine / CLI <= 1.10.
// The SDK 8.2 engine scales nearest-sample and sets its encoder up its own way, so it is also shown
// against the CLI doing the same.
// The soft engine decodes with libavcodec and encodes with libx264 as ffmpeg does, so the difference
// is what the engine adds (copies out of the decoder, CPU kernels, NV12 to planar).
//   EngineVsFfmpegBench [rounds]
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

struct Cost {
    double cpu = 0;
    double wall = 0;
};

double seconds(const struct timeval& tv) {
    return tv.tv_sec + tv.tv_usec * 1e-6;
}

double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Runs the command with its standard streams on /dev/null; false when it fails.
bool runQuietly(const std::vector<std::string>& arguments, Cost* cost = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const double start = monotonic();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) {
        return false;
    }
    if (cost) {
        cost->wall = monotonic() - start;
        cost->cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Contender {
    Contender(std::string n, std::vector<std::string> c) : name(std::move(n)), command(std::move(c)) {}
    std::string name;
    std::vector<std::string> command;
    std::vector<double> cpu, wall;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> engineCommand(const std::string& plugin, const std::string& clip,
                                       const std::string& dir) {
    return {ENGINE_HOST_PATH,   "--plugin", plugin,      "--input", clip,
            "--out-dir",        dir,        "--output",  "engine",  "--size",
            "320x180",          "--fps",    "25",        "--gop",   "50",
            "--bframes",        "2",        "--bitrate", "1000000", "--opt",
            "rate_control=cbr", "--opt",    "preset=p4"};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 5;
    char pattern[] = "/tmp/qarn_engine_bench_XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern, clip = dir + "/clip.mp4";
    if (!runQuietly({FFMPEG_PATH, "-nostdin", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                     "-frames:v", "250", "-c:v", "libx264", "-g", "50", "-bf", "2", "-pix_fmt", "yuv420p",
                     "-y", clip})) {
        fprintf(stderr, "could not make the clip\n");
        return 1;
    }

    // The CLI as the SDK 12.1 engine encodes (bilinear scaling, the harness's GOP and bit rate), and as
    // the SDK 8.2 engine does: nearest-sample scaling and its own encoder set-up, which reaches x264 as a
    // GOP of one second, the legacy preset's 5 Mbit/s, a look-ahead of 3 with macroblock trees and
    // adaptive quantisation. Each engine is compared with the CLI doing the same work.
    const auto cliCommand = [&](const std::string& flags, const std::string& gop, const std::string& rate,
                                const std::string& buffer, const std::string& x264, const std::string& out) {
        return std::vector<std::string>{FFMPEG_PATH,    "-nostdin",
                                        "-threads",     "1",
                                        "-i",           clip,
                                        "-vf",          "scale=320:180:flags=" + flags,
                                        "-c:v",         "libx264",
                                        "-preset",      "faster",
                                        "-threads",     "1",
                                        "-g",           gop,
                                        "-bf",          "2",
                                        "-b:v",         rate,
                                        "-maxrate",     rate,
                                        "-bufsize",     buffer,
                                        "-x264-params", "scenecut=0:b-adapt=0:open-gop=0:force-cfr=1:" + x264,
                                        "-f",           "h264",
                                        "-y",           dir + "/" + out};
    };
    std::vector<Contender> contenders;
    contenders.emplace_back("ffmpeg CLI",
                            cliCommand("bilinear", "50", "1M", "2M", "rc-lookahead=0", "ffmpeg.h264"));
    contenders.emplace_back("ffmpeg CLI as 8.2",
                            cliCommand("neighbor", "25", "5M", "5M",
                                       "rc-lookahead=3:b-pyramid=none:keyint-min=13", "ffmpeg_82.h264"));
    contenders.emplace_back("engine 12.1", engineCommand(ENGINE_PLUGIN_SOFT_PATH, clip, dir));
#ifdef ENGINE_PLUGIN_8_2_SOFT_PATH
    contenders.emplace_back("engine 8.2", engineCommand(ENGINE_PLUGIN_8_2_SOFT_PATH, clip, dir));
#endif
    contenders.emplace_back(
        "ffmpeg decode only",
        std::vector<std::string>{FFMPEG_PATH, "-nostdin", "-threads", "1", "-i", clip, "-f", "null", "-"});

    for (int round = 0; round < rounds; ++round) {
        for (Contender& c : contenders) {
            Cost cost;
            if (!runQuietly(c.command, &cost)) {
                fprintf(stderr, "%s failed\n", c.name.c_str());
                return 1;
            }
            c.cpu.push_back(cost.cpu);
            c.wall.push_back(cost.wall);
        }
    }
    runQuietly({"/bin/rm", "-rf", dir});

    const double cliCpu = median(contenders[0].cpu), cliWall = median(contenders[0].wall);
    printf("250 pictures, medians of %d alternated rounds\n", rounds);
    printf("%-20s %10s %10s %12s %12s\n", "", "cpu s", "wall s", "cpu / CLI", "wall / CLI");
    for (const Contender& c : contenders) {
        const double cpu = median(c.cpu), wall = median(c.wall);
        printf("%-20s %10.3f %10.3f %12.3f %12.3f\n", c.name.c_str(), cpu, wall, cpu / cliCpu,
               wall / cliWall);
    }
#ifdef ENGINE_PLUGIN_8_2_SOFT_PATH
    const Contender& cli82 = contenders[1];
    const Contender& engine82 = contenders[3];
    printf("engine 8.2 / CLI as 8.2: cpu %.3f, wall %.3f\n", median(engine82.cpu) / median(cli82.cpu),
           median(engine82.wall) / median(cli82.wall));
#endif
    printf("goal: engine cpu / CLI cpu <= 1.10\n");
    return 0;
}
