#!/usr/bin/env python3
"""velk against the ffmpeg CLI on one real-time channel, and how many channels this machine holds.

A channel: a 640x360 H.264 + AAC clip looped at real time, decoded once, scaled to 480x270 (800 kbit/s)
and 320x180 (300 kbit/s), both H.264 (libx264 behind the soft NVENC, one thread, no B-frames, GOP 25),
each muxed with the audio into MPEG-TS over UDP on loopback. velk runs under the real supervisor
on the soft platform; the CLI does the same job in one process. Two jobs are compared: the audio copied
(velk with "slate": false, as a file channel runs) and the audio encoded (velk's default for a live channel,
which keeps a slate ready and so encodes AAC 128 kbit/s, 48 kHz, stereo; the CLI encodes the same). Rounds
alternate (velk, CLI, velk, ...);
each samples CPU time (user + system, /proc) over a window after a warm-up, and the resident memory at
its end; the medians are compared. Goals: CPU velk / CLI <= 1.15, memory velk / CLI <= 1.2.
Then 1, 2, 3, ... channels at once until one output falls below 24 pictures a second over the window or
reports a dropped picture (frames and drops from "/stat.json"; a looping clip leaves a tenth of a second
between loops, so a channel that keeps up shows about 24.75): the last count that held is the capacity.

    bench/velk/velk_bench.py [build-dir] [rounds]
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "velk_supervisor"))
from supervisor_rig import Supervisor, wait_for  # noqa: E402

WARM_S = 4
WINDOW_S = 10
TICKS = os.sysconf("SC_CLK_TCK")
OUTPUTS = [("o1", 480, 270, 800000), ("o2", 320, 180, 300000)]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def measure(pid):
    """CPU seconds per second over the window, and resident KiB at its end."""
    time.sleep(WARM_S)
    start, cpu = time.monotonic(), cpu_seconds(pid)
    time.sleep(WINDOW_S)
    return (cpu_seconds(pid) - cpu) / (time.monotonic() - start), resident_kib(pid)


# The audio of each job: velk's processor member "slate" and the CLI's audio options.
JOBS = [("audio copied", {"slate": False}, ["-c:a", "copy"]),
        ("audio encoded", {}, ["-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2"])]


def channel(name, clip, processor_extra=None):
    outputs = [{"id": i, "output_codec": {"engine": "nvidia", "codec": "h264", "resolution": {"width": w, "height": h},
                                           "framerate": 25, "bitrate": b, "gop": 25, "bframes": 0}}
               for i, w, h, b in OUTPUTS]
    muxers = [{"url": "udp://127.0.0.1:%d" % free_port(), "outputs": [i], "audio": True} for i, _, _, _ in OUTPUTS]
    return {"velk_name_id": name, "velk_config": {
        "inputs": [{"url": clip, "loop": True, "realtime": True}],
        "stream_processors": [dict({"input": 0, "outputs": outputs}, **(processor_extra or {}))],
        "output_muxers": muxers}}


def supervisor(build, root, names, clip, processor_extra=None):
    return Supervisor(build, root, [channel(n, clip, processor_extra) for n in names], program="velk",
                      env_extra={"VELK_ENGINE_DIR": os.path.join(build, "lib", "softnv-engine")})


def velk_round(build, root, clip, processor_extra):
    rig = supervisor(build, root, ["bench"], clip, processor_extra)
    try:
        pid = wait_for(lambda: rig.status().get("bench", {}).get("pid") or None, "velk running")
        return measure(pid)
    finally:
        rig.stop()


def cli_round(clip, audio):
    split = "[0:v]split=2[a][b];" + ";".join(
        "[%s]scale=%d:%d:flags=bilinear[%s]" % (src, w, h, i) for src, (i, w, h, _) in zip("ab", OUTPUTS))
    command = [shutil.which("ffmpeg"), "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-threads", "1",
               "-i", clip, "-filter_complex", split, "-filter_complex_threads", "1"]
    for i, _, _, bitrate in OUTPUTS:
        command += ["-map", "[%s]" % i, "-map", "0:a", "-c:v", "libx264", "-preset", "faster", "-threads", "1",
                    "-g", "25", "-bf", "0", "-b:v", str(bitrate), "-maxrate", str(bitrate),
                    "-bufsize", str(2 * bitrate), "-x264-params",
                    "scenecut=0:open-gop=0:force-cfr=1:rc-lookahead=0"] + audio + [
                    "-f", "mpegts", "udp://127.0.0.1:%d?pkt_size=1316" % free_port()]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return measure(process.pid)
    finally:
        process.kill()
        process.wait()


def holds(build, root, clip, count):
    """Whether `count` channels at once keep every output at real time over the window."""
    names = ["c%d" % i for i in range(count)]
    rig = supervisor(build, root, names, clip)
    try:
        def frames():
            with urllib.request.urlopen(rig.base + "/stat.json", timeout=10) as reply:
                document = json.loads(reply.read())
            out = {}
            for entry in document.get("instances", []):
                stats = entry.get("velk_stats")
                if isinstance(stats, dict):
                    for output in stats.get("outputs", []):
                        out[(entry["velk_name_id"], output["id"])] = (output["frames"], output["dropped"])
            return out
        wait_for(lambda: len(frames()) == 2 * count or None, "%d channels running" % count)
        time.sleep(WARM_S)
        start, before = time.monotonic(), frames()
        time.sleep(WINDOW_S)
        after, elapsed = frames(), time.monotonic() - start
        rates = {key: (after.get(key, (0, 0))[0] - before[key][0]) / elapsed for key in before}
        dropped = sum(value[1] for value in after.values())
        slowest = min(rates.values())
        print("  %d channel(s): slowest output %.2f pictures/s, %d dropped" % (count, slowest, dropped), flush=True)
        return slowest >= 24.0 and dropped == 0
    finally:
        rig.stop()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    work = tempfile.mkdtemp(prefix="velk-bench-")
    try:
        clip = os.path.join(work, "clip.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264",
                        "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip], check=True)
        for job, processor_extra, audio in JOBS:
            velk, cli = [], []
            for round_ in range(rounds):
                root = tempfile.mkdtemp(dir=work)
                velk.append(velk_round(build, root, clip, processor_extra))
                cli.append(cli_round(clip, audio))
                print("%s, round %d: velk %.3f cpu/s %d KiB, CLI %.3f cpu/s %d KiB" %
                      (job, round_ + 1, *velk[-1], *cli[-1]), flush=True)
            velk_cpu, cli_cpu = statistics.median(v[0] for v in velk), statistics.median(c[0] for c in cli)
            velk_rss, cli_rss = statistics.median(v[1] for v in velk), statistics.median(c[1] for c in cli)
            print("one channel, %s, medians of %d alternated rounds (%d s windows):" % (job, rounds, WINDOW_S))
            print("  CPU     velk %.3f s/s, CLI %.3f s/s, ratio %.3f (goal <= 1.15)" %
                  (velk_cpu, cli_cpu, velk_cpu / cli_cpu))
            print("  memory  velk %d KiB, CLI %d KiB, ratio %.3f (goal <= 1.2)" %
                  (velk_rss, cli_rss, velk_rss / cli_rss))
        print("channels at real time (two outputs each):", flush=True)
        held = 0
        for count in range(1, 9):
            if not holds(build, tempfile.mkdtemp(dir=work), clip, count):
                break
            held = count
        print("  this machine holds %d channel(s)" % held)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
