"""The real supervisor program with stand-in instances, for the Python tests.

A private bus, the program from the build tree with the soft NVML (two GPUs,
balancing on), its state in a temporary root, the API on a free loopback port,
and a logged-in API client.
"""
import http.cookiejar
import json
import os
import re
import signal
import subprocess
import time
import urllib.parse
import urllib.request

PASSWORD = "rig-test-word"
WAIT_S = 60


def wait_for(condition, what, timeout=WAIT_S):
    """Polls `condition` until it returns a true value; fails naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Supervisor:
    """A private bus and the supervisor with stand-ins in a temporary root."""

    def __init__(self, build_dir, root, instances, password=PASSWORD, program="velk_standin", env_extra=None):
        """`instances`: instance names, or whole instance objects; `program`: what the instances run (a
        program of the build's bin folder); `env_extra`: more environment for the supervisor."""
        self.root = root
        self.log = os.path.join(root, "supervisor.log")
        self.password = password
        config = [{"velk_name_id": i, "velk_config": {}} if isinstance(i, str) else i for i in instances]
        with open(os.path.join(root, "config.json"), "w") as f:
            json.dump(config, f)
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = self.bus.stdout.readline().strip()
        env = dict(os.environ)
        env.update({
            "VELK_SV_ROOT_PREFIX": root,
            "VELK_SV_PATH_TO_BINARY": os.path.join(build_dir, "bin", program),
            "VELK_SV_PRELOAD_LIBRARY": "libc.so.6",
            "VELK_STANDIN_REPORT_DIR": root,
            "VELK_SV_DEFAULT_PASSWORD": password,
            "LD_LIBRARY_PATH": os.path.join(build_dir, "lib", "softnv"),
            "QARN_SOFT_NVML_DEVICES": "2",
        })
        env.update(env_extra or {})
        self.process = subprocess.Popen(
            [os.path.join(build_dir, "bin", "velk_supervisor"), "--dbus-address=" + address,
             "--nvidia-balancing", "-a", "127.0.0.1:0", "-c", os.path.join(root, "config.json"), "-l" + self.log],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = int(wait_for(self._port, "the supervisor's listener"))
        self.base = "http://127.0.0.1:%d" % self.port
        self._opener = None

    def _port(self):
        if self.process.poll() is not None:
            raise AssertionError("the supervisor ended with status %d" % self.process.returncode)
        try:
            with open(self.log) as f:
                match = re.search(r"Starting web server on address 127\.0\.0\.1:(\d+)", f.read())
        except FileNotFoundError:
            return None
        return match and match.group(1)

    def api(self, fields, post=False):
        """The envelope of one API request, logged in as admin on first use."""
        if self._opener is None:
            self._opener = urllib.request.build_opener(
                urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
            self._send({"data[user]": "admin", "data[password]": self.password}, True)
        return self._send(fields, post)

    def _send(self, fields, post):
        # The API's field names are matched as they arrive on the wire: encoded.
        query = "&".join(urllib.parse.quote(name, safe="") + "=" + urllib.parse.quote(str(value), safe="")
                         for name, value in fields.items())
        if post:
            request = urllib.request.Request(self.base + "/", data=query.encode())
        else:
            request = urllib.request.Request(self.base + "/?" + query)
        with self._opener.open(request, timeout=WAIT_S) as reply:
            return json.loads(reply.read())

    def status(self):
        """Instance name -> its "status" object."""
        return {i["velk_name_id"]: i for i in self.api({"mode": "status"})["response"]}

    def tail_log(self, lines=50):
        try:
            with open(self.log, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(WAIT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.bus.terminate()
        self.bus.wait()
