// Wall time of one transcode of a 10-second 640x360 H.264 clip to 320x180 H.264 (CBR 1 Mbit/s, 2
// B-frames, GOP 50, libx264 "faster" with one thread): the soft engine through the harness against the
// ffmpeg CLI with the same settings, and ffmpeg's decode alone as the floor both share. Compare the
// times as ratios; the soft engine decodes with libavcodec and encodes with libx264 as ffmpeg does, so
// the difference is what the engine adds (copies out of the decoder, CPU kernels, NV12 to planar).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

int runQuietly(const std::vector<std::string>& arguments) {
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
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Workspace {
public:
    Workspace() {
        char pattern[] = "/tmp/qarn_engine_bench_XXXXXX";
        dir = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        clip = dir + "/clip.mp4";
        runQuietly({FFMPEG_PATH, "-nostdin", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                    "-frames:v", "250", "-c:v", "libx264", "-g", "50", "-bf", "2", "-pix_fmt", "yuv420p",
                    "-y", clip});
    }
    ~Workspace() { runQuietly({"/bin/rm", "-rf", dir}); }

    std::string dir;
    std::string clip;
};

Workspace& workspace() {
    static Workspace instance;
    return instance;
}

void run(benchmark::State& state, const std::vector<std::string>& arguments) {
    for (auto _ : state) {
        if (runQuietly(arguments) != 0) {
            state.SkipWithError("the transcode failed");
            return;
        }
    }
    state.counters["fps"] = benchmark::Counter(250.0 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Engine(benchmark::State& state) {
    const Workspace& w = workspace();
    run(state, {ENGINE_HOST_PATH,
                "--plugin",
                ENGINE_PLUGIN_SOFT_PATH,
                "--input",
                w.clip,
                "--out-dir",
                w.dir,
                "--output",
                "engine",
                "--size",
                "320x180",
                "--fps",
                "25",
                "--gop",
                "50",
                "--bframes",
                "2",
                "--bitrate",
                "1000000",
                "--opt",
                "rate_control=cbr",
                "--opt",
                "preset=p4"});
}

void BM_FfmpegCli(benchmark::State& state) {
    const Workspace& w = workspace();
    run(state, {FFMPEG_PATH,    "-nostdin",
                "-threads",     "1",
                "-i",           w.clip,
                "-vf",          "scale=320:180:flags=bilinear",
                "-c:v",         "libx264",
                "-preset",      "faster",
                "-threads",     "1",
                "-g",           "50",
                "-bf",          "2",
                "-b:v",         "1M",
                "-maxrate",     "1M",
                "-bufsize",     "2M",
                "-x264-params", "scenecut=0:b-adapt=0:open-gop=0:force-cfr=1:rc-lookahead=0",
                "-f",           "h264",
                "-y",           w.dir + "/ffmpeg.h264"});
}

void BM_FfmpegDecodeOnly(benchmark::State& state) {
    const Workspace& w = workspace();
    run(state, {FFMPEG_PATH, "-nostdin", "-threads", "1", "-i", w.clip, "-f", "null", "-"});
}

BENCHMARK(BM_Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegDecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
