#!/usr/bin/env python3
"""A live channel with a backup source: how long a switch takes, and what a standby backup costs.

Switch time: a channel whose preferred source (red pictures) comes over UDP from an ffmpeg sender and whose
backup (blue) is a looping clip; the sender is killed and started again, 50 times. Every datagram of the
output (MPEG-TS over UDP on loopback) is stamped as it arrives; the pictures are told apart by colour after
decoding, and a switch takes the pause a receiver sees between the last pictures of the preferred source
and the first of the backup. Median and p99 against switch_after_ms (goal: within two picture intervals of
it).

Cost: the same channel (a looping clip at real time, two H.264 outputs with audio) with a looping backup in
standby, against the channel without one; rounds alternate, CPU time and resident memory of the velk process
over a window after a warm-up, medians compared (goals: CPU <= 1.15x, memory <= 1.2x).

    bench/velk/channel_bench.py [build-dir] [switches (0: none)] [rounds]
"""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import velk_bench as vb  # noqa: E402
from velk_bench import wait_for  # noqa: E402

SWITCH_AFTER_MS = 500
RETURN_AFTER_MS = 1000
FRAME_MS = 40


def clip(work, name, colour, size):
    path = os.path.join(work, name)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=%s:size=%s:rate=25" % (colour, size), "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264", "-preset", "veryfast",
                    "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-f", "mpegts", path], check=True)
    return path


class Receiver:
    """Keeps every datagram of a loopback UDP port with the moment it arrived."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.datagrams = []
        self.stop = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            self.datagrams.append((time.monotonic(), data))

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def pes_arrivals(datagrams):
    """{pts (33 bits): arrival} of every video PES start of the transport stream."""
    arrivals = {}
    for arrived, data in datagrams:
        for at in range(0, len(data) - 187, 188):
            packet = data[at:at + 188]
            if packet[0] != 0x47 or not packet[1] & 0x40:
                continue
            offset = 4
            if packet[3] & 0x20:
                offset += 1 + packet[4]
            pes = packet[offset:]
            if len(pes) < 14 or pes[:3] != b"\x00\x00\x01" or not 0xE0 <= pes[3] <= 0xEF or not pes[7] & 0x80:
                continue
            p = pes[9:14]
            pts = ((p[0] >> 1) & 7) << 30 | p[1] << 22 | (p[2] >> 1) << 15 | p[3] << 7 | p[4] >> 1
            arrivals.setdefault(pts, arrived)
    return arrivals


def colours(path):
    """(pts, 'r' | 'b' | '?') of every decoded picture."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts",
                            "-of", "csv=p=0", path], capture_output=True, text=True).stdout.split()
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0", "-vf", "scale=1:1",
                          "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True).stdout
    out = []
    for i, line in enumerate(probe):
        line = line.strip(",")
        if line in ("", "N/A") or 3 * i + 3 > len(raw):
            continue
        r, _, b = raw[3 * i:3 * i + 3]
        out.append((int(line) % (1 << 33), "r" if r > 150 and b < 100 else "b" if b > 150 and r < 100 else "?"))
    return out


def sender(red, port):
    return subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", red, "-c", "copy",
                             "-f", "mpegts", "udp://127.0.0.1:%d?pkt_size=1316" % port],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def switch_times(build, work, switches):
    red = clip(work, "red.ts", "0xE02020", "640x360")
    blue = clip(work, "blue.ts", "0x2020E0", "640x360")
    receiver = Receiver()
    port = vb.free_port()
    output = {"id": "tv", "output_codec": {"engine": "nvidia", "codec": "h264", "resolution": {"width": 320, "height": 180},
                                           "framerate": 25, "bitrate": 300000, "gop": 25, "bframes": 0}}
    instance = {"velk_name_id": "tv", "velk_config": {
        "inputs": [{"url": "udp://127.0.0.1:%d" % port, "timeout_ms": 1000},
                   {"url": blue, "loop": True, "realtime": True}],
        "stream_processors": [{"input": 0, "backup_inputs": [1], "switch_after_ms": SWITCH_AFTER_MS,
                               "return_after_ms": RETURN_AFTER_MS, "outputs": [output]}],
        "output_muxers": [{"url": "udp://127.0.0.1:%d?pkt_size=1316" % receiver.port, "outputs": ["tv"],
                           "audio": True}]}}
    root = tempfile.mkdtemp(dir=work)
    feed = sender(red, port)
    rig = vb.Supervisor(build, root, [instance], program="velk",
                        env_extra={"VELK_ENGINE_DIR": os.path.join(build, "lib", "softnv-engine")})
    try:
        def on_air():
            with urllib.request.urlopen(rig.base + "/stat.json", timeout=10) as reply:
                document = json.loads(reply.read())
            for entry in document.get("instances", []):
                stats = entry.get("velk_stats")
                if entry.get("velk_name_id") == "tv" and isinstance(stats, dict) and stats.get("processors"):
                    return stats["processors"][0]["on_air"]
            return None
        for n in range(switches):
            wait_for(lambda: on_air() == 0 or None, "the preferred source on air", timeout=60)
            time.sleep(1.0)
            feed.send_signal(signal.SIGKILL)
            feed.wait()
            wait_for(lambda: on_air() == 1 or None, "the backup on air", timeout=60)
            time.sleep(0.6)
            feed = sender(red, port)
            if (n + 1) % 10 == 0:
                print("  %d switches" % (n + 1), flush=True)
        wait_for(lambda: on_air() == 0 or None, "the preferred source on air", timeout=60)
        time.sleep(1.0)
    finally:
        feed.kill()
        feed.wait()
        rig.stop()
        receiver.close()
    capture = os.path.join(work, "out.ts")
    with open(capture, "wb") as f:
        for _, data in receiver.datagrams:
            f.write(data)
    arrivals = pes_arrivals(receiver.datagrams)
    pictures = [(arrivals.get(pts), colour) for pts, colour in colours(capture)]
    # The muxer holds the last pictures of a source that stops until the audio goes on (it interleaves), so
    # they arrive together with the next source's first ones: what a receiver sees is the pause before
    # them, the longest gap between pictures arriving in the second before the first picture of the backup.
    times = []
    arrived = [(a, c) for a, c in pictures if a is not None]
    for i in range(1, len(arrived)):
        if arrived[i][1] == "b" and arrived[i - 1][1] == "r":
            window = [k for k in range(max(1, i - 25), i + 1)]
            times.append(max(arrived[k][0] - arrived[k - 1][0] for k in window) * 1000)
    return times


def cost_round(build, work, clip_path, backup):
    inputs = [{"url": clip_path, "loop": True, "realtime": True}]
    processor = {"input": 0, "outputs": []}
    if backup:
        inputs.append({"url": clip_path, "loop": True, "realtime": True})
        processor["backup_inputs"] = [1]
    channel = vb.channel("bench", clip_path)
    channel["velk_config"]["inputs"] = inputs
    channel["velk_config"]["stream_processors"][0].update({k: v for k, v in processor.items() if k != "outputs"})
    rig = vb.Supervisor(build, tempfile.mkdtemp(dir=work), [channel], program="velk",
                        env_extra={"VELK_ENGINE_DIR": os.path.join(build, "lib", "softnv-engine")})
    try:
        pid = wait_for(lambda: rig.status().get("bench", {}).get("pid") or None, "velk running")
        return vb.measure(pid)
    finally:
        rig.stop()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build"))
    switches = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="velk-channel-bench-")
    try:
        clip_path = os.path.join(work, "clip.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264",
                        "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip_path], check=True)
        with_backup, without = [], []
        for round_ in range(rounds):
            with_backup.append(cost_round(build, work, clip_path, True))
            without.append(cost_round(build, work, clip_path, False))
            print("round %d: with a backup %.3f cpu/s %d KiB, without %.3f cpu/s %d KiB"
                  % (round_ + 1, *with_backup[-1], *without[-1]), flush=True)
        cpu_a, cpu_b = statistics.median(r[0] for r in with_backup), statistics.median(r[0] for r in without)
        rss_a, rss_b = statistics.median(r[1] for r in with_backup), statistics.median(r[1] for r in without)
        print("a channel with one backup against the same without, medians of %d alternated rounds:" % rounds)
        print("  CPU     %.3f s/s against %.3f s/s, ratio %.3f (goal <= 1.15)" % (cpu_a, cpu_b, cpu_a / cpu_b))
        print("  memory  %d KiB against %d KiB, ratio %.3f (goal <= 1.2)" % (rss_a, rss_b, rss_a / rss_b))
        if switches == 0:
            return
        times = sorted(switch_times(build, work, switches))
        if not times:
            print("switch time: no switch seen")
            return
        p99 = times[min(len(times) - 1, int(round(0.99 * (len(times) - 1))))]
        print("switch time over %d switches (switch_after_ms %d): median %.0f ms, p99 %.0f ms, "
              "goal <= %d ms (two picture intervals over)" % (len(times), SWITCH_AFTER_MS, statistics.median(times), p99,
                                                               SWITCH_AFTER_MS + 2 * FRAME_MS))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
