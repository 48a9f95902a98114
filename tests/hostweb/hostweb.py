"""A kavro-board-host with its web face, and small clients of its API and event stream, for
the tests. Everything talks to 127.0.0.1 only."""
import http.client
import json
import os
import queue
import socket
import subprocess
import threading
import time

BIN = os.environ.get("KAVRO_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))


def program(name):
    return os.path.join(BIN, name)


class Host:
    """kavro-board-host on free ports of 127.0.0.1, its web face on one more."""

    def __init__(self, cards=2, args=(), scenario=None, tmp_path=None, env=None):
        cmd = [program("kavro-board-host"), "--cards", str(cards), "--port", "0",
               "--consecutive-ports", "--no-udp"]
        if scenario is not None:
            path = os.path.join(str(tmp_path), "scenario.yaml")
            with open(path, "w") as f:
                f.write(scenario)
            cmd += ["--scenario", path]
        if not any(a.startswith("--http") and a != "--http-token" for a in args):
            cmd += ["--http", "127.0.0.1:0"]
        cmd += list(args)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **(env or {})))
        self.ports = []
        self.lines = queue.Queue()
        self.err = []
        threading.Thread(target=self._errors, daemon=True).start()
        self.http_port = None
        while self.http_port is None:
            line = self.proc.stdout.readline()
            assert line, "the host ended: " + self.stderr()
            if line.startswith("listening "):
                self.ports.append(int(line.rsplit(":", 1)[1]))
            elif line.startswith("http "):
                self.http_port = int(line.rsplit(":", 1)[1])
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def _errors(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def stderr(self):
        time.sleep(0.1)
        return "".join(self.err)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def line(self, prefix, timeout=5.0):
        """The next line of standard output that starts with prefix."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if line.startswith(prefix):
                return line
        raise AssertionError(f"no line starting with {prefix!r} within {timeout} s")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Api:
    """JSON requests to the host's web face."""

    def __init__(self, port, token=None):
        self.port = port
        self.token = token

    def call(self, method, path, body=None, headers=None, raw=None):
        """(status, headers, parsed JSON or None). body is sent as JSON, raw as it is."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        h = {}
        if self.token:
            h["Authorization"] = "Bearer " + self.token
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        conn.request(method, path, body=data, headers=h)
        res = conn.getresponse()
        text = res.read()
        conn.close()
        answer = json.loads(text) if res.getheader("Content-Type", "").startswith(
            "application/json") and text else text
        return res.status, res.headers, answer

    def ok(self, method, path, body=None):
        status, _, answer = self.call(method, path, body)
        assert status == 200, (method, path, status, answer)
        return answer


class Events:
    """A reader of /api/events on a thread of its own: every event, in arrival order."""

    def __init__(self, port, since=None, token=None, headers=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        h = dict(headers or {})
        if token:
            h["Authorization"] = "Bearer " + token
        path = "/api/events" + (f"?since={since}" if since is not None else "")
        self.conn.request("GET", path, headers=h)
        self.res = self.conn.getresponse()
        self.status = self.res.status
        self.queue = queue.Queue()
        self.ids = []
        if self.status == 200:
            # The stream's opening comment comes at once: it is open from here on.
            assert self.res.readline().startswith(b"retry:")
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        event_id = None
        try:
            for raw in iter(self.res.readline, b""):
                line = raw.decode().rstrip("\n")
                if line.startswith("id: "):
                    event_id = int(line[4:])
                elif line.startswith("data: "):
                    e = json.loads(line[6:])
                    if e.get("event") != "lost":
                        assert e["seq"] == event_id, (e, event_id)
                    self.queue.put(e)
        except (OSError, ValueError, AttributeError):
            pass
        self.queue.put(None)

    def next(self, timeout=5.0, where=lambda e: True):
        """The next event that where() accepts; the ones before it are passed over."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no such event in time")
            try:
                e = self.queue.get(timeout=left)
            except queue.Empty:
                raise AssertionError("no such event in time")
            assert e is not None, "the stream ended"
            if where(e):
                return e

    def close(self):
        try:
            self.conn.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.conn.close()


def wait_for(predicate, timeout=3.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()
