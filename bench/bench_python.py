#!/usr/bin/python3
"""The Python package measured beside the C library in the same run, against one
kavro-board-host:

 1. confirmed output writes per second: kavro.Card.write() against the same loop in C
    (compiled here against the same library; kavro-test's loop when there is no compiler), in
    alternating rounds of the same length; also with a change stream open, when the library
    calls back into Python for every report;
 2. input changes per second delivered to Python through Card.events(): square waves on every
    input of several cards, each change checked (every input's levels must alternate, so a
    lost report shows) and counted against what the waves made.

    bench_python.py [--bin DIR] [--seconds S] [--rounds N] [--cards N] [--period-ms MS]

DIR holds kavro-board-host and libKAVRO_Net.so.1 (default: the source tree's build/bin).
Prints figures and ratios; asserts nothing. Aims: Python writes at least 0.7 of C's, at least
10,000 input changes a second without loss.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else 0.0


# The same loop as py_writes() in C, against the same library and host: the C library's own
# figure, with nothing of Python in it.
C_WRITES = r"""
#include "kavro_iolb.h"
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int compare(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    const double seconds = atof(argv[2]);
    if (iolb_board_open(argv[1], 0) != 0)
        return 3;
    int levels[32];
    for (int b = 0; b < 32; ++b)
        levels[b] = iolb_read_outbit(0, b);
    size_t cap = 1 << 20, n = 0;
    double *lat = malloc(cap * sizeof *lat);
    long failed = 0;
    const double start = now(), end = start + seconds;
    for (;;) {
        const double t0 = now();
        if (t0 >= end)
            break;
        const int bit = (int)(n % 32);
        levels[bit] = !levels[bit];
        failed += iolb_write_outbit(0, bit, levels[bit]) != 0;
        if (n < cap)
            lat[n] = now() - t0;
        ++n;
    }
    const double took = now() - start;
    iolb_board_close(0);
    const size_t kept = n < cap ? n : cap;
    qsort(lat, kept, sizeof *lat, compare);
    printf("%f %ld %f %f\n", (double)n / took, failed, kept ? lat[kept / 2] * 1e6 : 0.0,
           kept ? lat[(size_t)(kept * 0.99)] * 1e6 : 0.0);
    return 0;
}
"""


def build_c_writes(bin_dir, work):
    """Compiles the C loop against the library in bin_dir; None without a C compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    source = work / "c_writes.c"
    program = work / "c_writes"
    source.write_text(C_WRITES)
    subprocess.run([cc, "-O2", "-std=c11", "-D_POSIX_C_SOURCE=200112L",
                    "-I", str(ROOT / "boardlib" / "include"), str(source), "-o", str(program),
                    str(bin_dir / "libKAVRO_Net.so.1"), "-Wl,-rpath," + str(bin_dir)],
                   check=True)
    return program


def c_writes(program, bin_dir, address, seconds):
    """Confirmed writes from C: the compiled loop, or kavro-test's loop without a compiler."""
    if program is not None:
        out = subprocess.run([str(program), address, str(seconds)], capture_output=True,
                             text=True, timeout=seconds + 60, check=True)
        rate, failed, p50, p99 = out.stdout.split()
        return float(rate), int(failed), float(p50), float(p99)
    out = subprocess.run([str(bin_dir / "kavro-test"), "--net", address, "loop", "--interval",
                          "0", "--duration", str(seconds)], capture_output=True, text=True,
                         timeout=seconds + 60)
    steps = re.search(r"^loop: (\d+) steps, (\d+) failed", out.stdout, re.M)
    latency = re.search(r"^.*latency.*p50 ([\d.]+) ms, p99 ([\d.]+) ms", out.stdout, re.M)
    if out.returncode != 0 or not steps:
        sys.exit("kavro-test loop failed: %s%s" % (out.stdout, out.stderr))
    p50, p99 = (float(latency.group(1)) * 1000, float(latency.group(2)) * 1000) if latency \
        else (float("nan"), float("nan"))
    return int(steps.group(1)) / seconds, int(steps.group(2)), p50, p99


def py_writes(card, seconds):
    """The same pattern from Python: output i % 32 inverted at each step."""
    levels = [card.output(b) for b in range(32)]
    latencies = []
    failed = 0
    write = card.write
    now = time.perf_counter
    start = now()
    end = start + seconds
    i = 0
    while True:
        t0 = now()
        if t0 >= end:
            break
        bit = i % 32
        levels[bit] = not levels[bit]
        try:
            write(bit, levels[bit])
        except Exception:
            failed += 1
        latencies.append(now() - t0)
        i += 1
    took = now() - start
    return (i / took, failed, percentile(latencies, 0.5) * 1e6,
            percentile(latencies, 0.99) * 1e6)


def bench_writes(kavro, Host, bin_dir, seconds, rounds):
    print("== 1. confirmed output writes, %d rounds of %g s each ==" % (rounds, seconds))
    work = Path(tempfile.mkdtemp(prefix="kavro-bench-"))
    program = build_c_writes(bin_dir, work)
    c_name = "C: iolb_write_outbit loop" if program else "C: kavro-test loop"
    print("%-44s %12s %8s %8s %8s" % ("", "per second", "failed", "p50 us", "p99 us"))
    with Host() as host:
        address = host.cards[0].address
        c_rates, py_rates, cb_rates = [], [], []
        for r in range(rounds):
            c = c_writes(program, bin_dir, address, seconds)
            print("%-44s %12.0f %8d %8.0f %8.0f" % (("%s (round %d)" % (c_name, r + 1),) + c))
            c_rates.append(c[0])
            with kavro.open_net(address) as card:
                p = py_writes(card, seconds)
                print("%-44s %12.0f %8d %8.0f %8.0f"
                      % (("Python: Card.write (round %d)" % (r + 1),) + p))
                py_rates.append(p[0])
                with card.events(max_pending=10 ** 7) as stream:
                    s = py_writes(card, seconds)
                    print("%-44s %12.0f %8d %8.0f %8.0f"
                          % (("Python, change stream open (round %d)" % (r + 1),) + s))
                    cb_rates.append(s[0])
                    del stream
    shutil.rmtree(work)
    c_mean = sum(c_rates) / rounds
    py_mean = sum(py_rates) / rounds
    cb_mean = sum(cb_rates) / rounds
    print("mean: C %.0f/s, Python %.0f/s, Python with a stream %.0f/s" % (c_mean, py_mean,
                                                                          cb_mean))
    print("Python / C: %.2f (aim: at least 0.7); with a change stream open: %.2f"
          % (py_mean / c_mean, cb_mean / c_mean))


def bench_events(kavro, Host, seconds, cards, period_ms):
    print()
    print("== 2. input changes delivered to Python, %d cards x 32 inputs, square waves of "
          "%d ms, %g s ==" % (cards, period_ms, seconds))
    with Host(cards=cards) as host:
        opened = [kavro.open_net(c.address) for c in host.cards]
        streams = [card.events(timeout=0.5, max_pending=10 ** 7) for card in opened]
        results = [None] * cards

        def consume(i):
            last = {}
            count = broken = 0
            first = final = None
            for change in streams[i]:
                if change.kind != "input":
                    continue
                if last.get(change.bit) == change.level:
                    broken += 1
                last[change.bit] = change.level
                count += 1
                first = change.time if first is None else first
                final = change.time
            results[i] = (count, broken, first, final)

        readers = [threading.Thread(target=consume, args=(i,)) for i in range(cards)]
        for t in readers:
            t.start()
        started = time.monotonic()
        for i in range(cards):
            for bit in range(32):
                host.square(i, bit, period_ms)
        time.sleep(seconds)
        for i in range(cards):
            for bit in range(32):
                host.release(i, bit)
        driven = time.monotonic() - started
        for t in readers:
            t.join()
        lost = sum(s.lost for s in streams)
        for card in opened:
            card.close()
    count = sum(r[0] for r in results)
    broken = sum(r[1] for r in results)
    span = max(r[3] for r in results) - min(r[2] for r in results)
    made = cards * 32 * driven * 2000 / period_ms
    print("changes delivered: %d in %.2f s, %.0f per second" % (count, span, count / span))
    print("the waves made about %.0f (%.0f per second); delivered / made: %.3f"
          % (made, made / driven, count / made))
    print("inputs whose levels did not alternate (a lost report): %d; reports dropped by a "
          "full queue: %d (%s)" % (broken, lost,
                                   "none lost" if broken == 0 and lost == 0 else "LOST"))
    print("aim: at least 10,000 changes a second without loss")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", type=Path, default=ROOT / "build" / "bin")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cards", type=int, default=8)
    parser.add_argument("--period-ms", type=int, default=20)
    args = parser.parse_args()
    bin_dir = args.bin.resolve()
    os.environ["KAVRO_BIN_DIR"] = str(bin_dir)
    os.environ["KAVRO_LIBRARY_DIR"] = str(bin_dir)
    import kavro
    from kavro.sim import Host
    print("== the Python package (bench/bench_python.py) ==")
    bench_writes(kavro, Host, bin_dir, args.seconds, args.rounds)
    bench_events(kavro, Host, args.seconds, args.cards, args.period_ms)


if __name__ == "__main__":
    main()
