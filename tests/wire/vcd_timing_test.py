#!/usr/bin/env python3
"""The host's value change dump, read back by sigrok-cli: a pulse train of 5 pulses of 100 ms
on and 100 ms off, and output 0 switched off 25 x 100 ms after it was switched on.

Usage: vcd_timing_test.py --bin DIR   (the folder with kavro-board-host and kavro-link-send)
Exit 77 when sigrok-cli is missing.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def sigrok(vcd, decoder, annotations):
    """The annotations of one row that sigrok-cli's decoder prints for the dump, as lines."""
    out = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", vcd, "-P", decoder, "-A", annotations],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    return [l for l in out.splitlines() if l.strip()]


def seconds(line):
    """'timing-1: 99.215 ms (10.079 Hz)' -> 0.099215"""
    m = re.search(r":\s*([0-9.]+)\s*(s|ms|us|μs|ns)\b", line)
    if not m:
        raise AssertionError("not a time: " + line)
    scale = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "μs": 1e-6, "ns": 1e-9}[m.group(2)]
    return float(m.group(1)) * scale


def wait_for_line(proc, wanted, timeout):
    end = time.monotonic() + timeout
    seen = []
    while time.monotonic() < end:
        line = proc.stdout.readline()
        if not line:
            break
        seen.append(line.rstrip("\n"))
        if re.fullmatch(wanted, seen[-1]):
            return seen
    raise AssertionError("no line matching %r in %r" % (wanted, seen))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    args = ap.parse_args()
    if not shutil.which("sigrok-cli"):
        print("sigrok-cli is not installed")
        return SKIP
    failures = []

    def check(what, ok, detail):
        print(("ok   " if ok else "FAIL ") + what + ": " + detail)
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        vcd = os.path.join(tmp, "lines.vcd")
        host = subprocess.Popen(
            [os.path.join(args.bin, "kavro-board-host"), "--port", "0", "--no-udp", "--vcd", vcd],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = wait_for_line(host, r"listening 127\.0\.0\.1:\d+", 30)[-1].rsplit(":", 1)[1]
            # Pulser 1 starting with its set phase; then output 0 on, off after 25 x 100 ms.
            subprocess.run([os.path.join(args.bin, "kavro-link-send"), "127.0.0.1:" + port,
                            "pulse", "1", "5", "100", "100", "code", "18", "25"],
                           check=True, stdout=subprocess.DEVNULL, timeout=60)
            wait_for_line(host, r"out 0 0", 60)
        finally:
            host.stdin.close()
            host.wait(30)

        rising = sigrok(vcd, "counter:data=card0_out1:data_edge=rising", "counter=edge_count")
        pulses = max((int(m.group(1)) for l in rising for m in [re.search(r"(\d+)\s*$", l)] if m),
                     default=0)
        check("pulse count", pulses == 5, "%d rising edges on card0_out1" % pulses)

        periods = [seconds(l) for l in sigrok(vcd, "timing:data=card0_out1:edge=rising", "timing=time")
                   if l.startswith("timing-1:") and "Hz" in l]
        mean = sum(periods) / len(periods) if periods else 0
        # The card keeps its phases on a fixed grid: a late wake-up on a busy machine makes one
        # period longer and the next shorter, so the mean stays close, the single ones less.
        check("periods", len(periods) == 4 and abs(mean - 0.200) <= 0.010 and
              all(0.100 <= p <= 0.300 for p in periods),
              "%s s, mean %.4f s" % (["%.4f" % p for p in periods], mean))

        widths = [seconds(l) for l in sigrok(vcd, "timing:data=card0_out1:edge=any", "timing=time")
                  if l.startswith("timing-1:") and "Hz" in l]
        on = widths[0::2]
        check("on phases", len(on) == 5 and abs(sum(on) / len(on) - 0.100) <= 0.015,
              "%s s" % ["%.4f" % w for w in on])

        delay = [seconds(l) for l in sigrok(vcd, "timing:data=card0_out0:edge=any", "timing=time")
                 if l.startswith("timing-1:") and "Hz" in l]
        check("delayed switch-off of output 0",
              len(delay) == 1 and 2.490 <= delay[0] <= 2.700,
              "%s s" % ["%.4f" % d for d in delay])

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
