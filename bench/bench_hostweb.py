#!/usr/bin/python3
"""The board host's web face: events per second delivered to an event-stream client while 64
cards move all their inputs, and the host's processor time with the page open (in headless
Chromium) on 256 idle cards. Prints figures; asserts nothing.

    /usr/bin/python3 bench/bench_hostweb.py [BIN_DIR] [SECONDS]
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../build/bin")
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
TICKS = os.sysconf("SC_CLK_TCK")


class Host:
    def __init__(self, cards, scenario=None):
        cmd = [os.path.join(BIN, "kavro-board-host"), "--cards", str(cards), "--port", "0",
               "--consecutive-ports", "--no-udp", "--http", "127.0.0.1:0"]
        self.folder = tempfile.mkdtemp(prefix="bench-hostweb-")
        if scenario:
            path = os.path.join(self.folder, "scenario.yaml")
            with open(path, "w") as f:
                f.write(scenario)
            cmd += ["--scenario", path]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for line in self.proc.stdout:
            if line.startswith("http "):
                self.port = int(line.rsplit(":", 1)[1])
                break
        else:
            raise SystemExit("the host did not start")

    def cpu(self):
        """Seconds of processor time the host has used."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def latest(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/stats") as r:
            r.read()
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/cards") as r:
            return json.load(r)["event_seq"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def stream_rate(period_ms):
    """64 cards, every input a square wave of period_ms: what the host made and what one
    stream client received, over SECONDS."""
    scenario = "cards:\n" + (
        f"  - inputs: [{{input: all, square: {{period_ms: {period_ms}, duty: 0.5}}}}]\n" * 64)
    host = Host(64, scenario)
    try:
        s = socket.create_connection(("127.0.0.1", host.port))
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.settimeout(5)
        marker = b'\ndata: {"seq"'
        warm = time.monotonic()
        while time.monotonic() - warm < 0.5:  # the stream is up and flowing
            s.recv(1 << 20)
        received = lost = 0
        tail = b""
        first = host.latest()
        cpu0 = host.cpu()
        start = time.monotonic()
        while time.monotonic() - start < SECONDS:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            # A marker cut between two reads is counted once: the tail is too short to hold one.
            text = tail + chunk
            received += text.count(marker)
            lost += sum(int(n) for n in re.findall(rb'"event":"lost","count":(\d+)', chunk))
            tail = text[-(len(marker) - 1):]
        elapsed = time.monotonic() - start
        made = host.latest() - first
        cpu = host.cpu() - cpu0
        s.close()
        return made / elapsed, received / elapsed, lost, 100 * cpu / elapsed
    finally:
        host.stop()


def page_idle(cards, seconds):
    """The host's processor time over seconds, without and then with the page open."""
    host = Host(cards)
    chrome = None
    profile = tempfile.mkdtemp(prefix="bench-hostweb-chromium-")
    try:
        time.sleep(1)
        cpu0 = host.cpu()
        time.sleep(seconds)
        alone = 100 * (host.cpu() - cpu0) / seconds
        chromium = shutil.which("chromium")
        if not chromium:
            return alone, None
        chrome = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", f"--user-data-dir={profile}", f"http://127.0.0.1:{host.port}/"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(4)  # the page loads, draws 256 tiles and opens its stream
        cpu0 = host.cpu()
        time.sleep(seconds)
        return alone, 100 * (host.cpu() - cpu0) / seconds
    finally:
        if chrome:
            chrome.terminate()
            chrome.wait()
        shutil.rmtree(profile, ignore_errors=True)
        host.stop()


def main():
    print("== the host's web face (bench/bench_hostweb.py) ==")
    print(f"events to one stream client, 64 cards x 32 inputs as square waves, {SECONDS:.0f} s:")
    print("| square period | events made / s | events received / s | lost | host CPU (% of a core) |")
    print("|---|---|---|---|---|")
    for period in (200, 20, 2):
        made, received, lost, cpu = stream_rate(period)
        print(f"| {period} ms | {made:,.0f} | {received:,.0f} | {lost} | {cpu:.0f} % |")
    alone, with_page = page_idle(256, 10)
    print("256 idle cards, host processor time over 10 s: "
          f"{alone:.2f} % of a core without the page, " +
          (f"{with_page:.2f} % with the page open in headless Chromium"
           if with_page is not None else "no chromium for the page"))


if __name__ == "__main__":
    main()
