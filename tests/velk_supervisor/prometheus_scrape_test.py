#!/usr/bin/python3
"""Debian's Prometheus scrapes the real supervisor.

The supervisor with three stand-in instances; Prometheus on loopback with its
own port and storage, a scrape job for the supervisor every second and the
shipped alert rules. After two scrapes its query API must tell that every
instance is up; an instance removed from the list leaves the answers, one whose
process is stopped (SIGTERM, not started again) reads 0 and its down alert
becomes pending.

Usage: prometheus_scrape_test.py BUILD_DIR RULES_FILE
Exit status 77 (skipped) when prometheus is missing.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

from supervisor_rig import WAIT_S, Supervisor, wait_for

SKIP = 77
PROMETHEUS = shutil.which("prometheus")
if not PROMETHEUS:
    print("prometheus is not installed")
    sys.exit(SKIP)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus:
    def __init__(self, root, target, rules):
        config = os.path.join(root, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n"
                    "  scrape_interval: 1s\n"
                    "  scrape_timeout: 1s\n"
                    "  evaluation_interval: 1s\n"
                    "rule_files:\n"
                    "  - %s\n"
                    "scrape_configs:\n"
                    "  - job_name: velk\n"
                    "    static_configs:\n"
                    "      - targets: ['%s']\n" % (json.dumps(rules), target))
        self.log = os.path.join(root, "prometheus.log")
        # A port taken between choosing and binding ends Prometheus: choose again.
        for _ in range(5):
            self.base = "http://127.0.0.1:%d" % free_port()
            with open(self.log, "w") as log:
                self.process = subprocess.Popen(
                    [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(root, "data"),
                     "--web.listen-address=" + self.base[len("http://"):], "--log.level=info"],
                    stdout=log, stderr=subprocess.STDOUT, cwd=root)
            if wait_for(self._ready, "Prometheus to be ready") == "ready":
                return
        raise AssertionError("Prometheus did not start:\n" + self.tail_log())

    def _ready(self):
        if self.process.poll() is not None:
            return "ended"
        try:
            with urllib.request.urlopen(self.base + "/-/ready", timeout=WAIT_S) as reply:
                return reply.status == 200 and "ready"
        except OSError:
            return None

    def api(self, path, **fields):
        url = self.base + "/api/v1/" + path + ("?" + urllib.parse.urlencode(fields) if fields else "")
        with urllib.request.urlopen(url, timeout=WAIT_S) as reply:
            answer = json.loads(reply.read())
        assert answer["status"] == "success", answer
        return answer["data"]

    def query(self, expression):
        """{name label (or "") -> value} of an instant vector query."""
        return {r["metric"].get("name", ""): float(r["value"][1])
                for r in self.api("query", query=expression)["result"]}

    def tail_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()[-4000:]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def run(supervisor, prometheus):
    names = ["alpha", "beta", "gamma"]
    # Two scrapes of the supervisor, both successful.
    wait_for(lambda: prometheus.query('count_over_time(up{job="velk"}[1h])').get("", 0) >= 2, "two scrapes")
    assert prometheus.query('min_over_time(up{job="velk"}[1h])') == {"": 1.0}
    up = prometheus.query("velk_instance_up")
    assert up == {name: 1.0 for name in names}, up

    # The shipped rules load and are evaluated.
    groups = prometheus.api("rules")["groups"]
    rules = {rule["name"]: rule["health"] for group in groups for rule in group["rules"]}
    assert rules == {name: "ok" for name in ["VelkScrapeFailing", "VelkInstanceDown", "VelkInstanceCrashLooping",
                                             "VelkInstanceRestarting", "VelkInstanceMemoryNearCeiling",
                                             "VelkInstanceStalled", "VelkConfigReloadFailed", "VelkOutputSlow",
                                             "VelkInputNotConnected", "VelkChannelOnSlate", "VelkChannelOnBackup",
                                             "VelkGpuMemoryHigh"]}, rules

    # Removed from the list: its series ends.
    answer = supervisor.api({"mode": "save", "data": json.dumps(
        {"config": [{"velk_name_id": name, "velk_config": {}} for name in ["alpha", "beta"]]})}, post=True)
    assert answer["success"], answer
    wait_for(lambda: set(prometheus.query("velk_instance_up")) == {"alpha", "beta"}, "gamma's series to end")

    # Stopped: 0, and its alert waits out its minute.
    pid = supervisor.status()["beta"]["pid"]
    assert pid > 0
    os.kill(pid, signal.SIGTERM)
    wait_for(lambda: prometheus.query("velk_instance_up") == {"alpha": 1.0, "beta": 0.0}, "beta to read 0")
    wait_for(lambda: [(a["labels"]["alertname"], a["labels"]["name"], a["state"])
                      for a in prometheus.api("alerts")["alerts"]] == [("VelkInstanceDown", "beta", "pending")],
             "beta's down alert")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    build_dir, rules = sys.argv[1], os.path.abspath(sys.argv[2])
    root = tempfile.mkdtemp(prefix="velk-prometheus.")
    supervisor = None
    prometheus = None
    try:
        supervisor = Supervisor(build_dir, root, ["alpha", "beta", "gamma"])
        prometheus = Prometheus(root, "127.0.0.1:%d" % supervisor.port, rules)
        run(supervisor, prometheus)
        print("prometheus scrape test passed")
        return 0
    except Exception:
        if prometheus is not None:
            sys.stderr.write(prometheus.tail_log())
        if supervisor is not None:
            sys.stderr.write(supervisor.tail_log())
        raise
    finally:
        if prometheus is not None:
            prometheus.stop()
        if supervisor is not None:
            supervisor.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
