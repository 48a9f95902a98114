#!/usr/bin/env python3
"""kavro-test from the outside: every subcommand against simulated cards of kavro-board-host,
the faults a production line meets (no answer, a garbled answer, disconnected, wrong level, a
card that cannot be reached), interruptions, usage and set-up errors, and the JUnit report;
and kavro-link-send waiting for the card's answers.

    cli_test.py --bin DIR [--group NAME] [-v]

DIR holds kavro-test, kavro-board-host, kavro-link-send and the board libraries. Each group is
one ctest entry; without --group every group runs. Hosts listen on free ports of 127.0.0.1
only.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

try:
    import junitparser
except ImportError:  # read the reports with xml.etree instead
    junitparser = None

SCENARIOS = Path(__file__).resolve().parent / "scenarios"
BIN = Path(".")
RUN_TIMEOUT = 60


def free_port(kind=socket.SOCK_STREAM):
    """A port of 127.0.0.1 nobody listens on (for the moment)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def kavro_test(*args, env=None):
    return subprocess.run([str(BIN / "kavro-test"), *map(str, args)], capture_output=True,
                          text=True, timeout=RUN_TIMEOUT, env=env)


def started(*args):
    """kavro-test running in the background, for a test that interrupts it."""
    return subprocess.Popen([str(BIN / "kavro-test"), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def pcie_env(cards="0"):
    env = dict(os.environ)
    env["KAVRO_PCIE_CARDS"] = cards
    return env


class BoardHost:
    """kavro-board-host on free ports, driven through its standard input; its standard output
    is collected line by line."""

    def __init__(self, scenario=None, udp=False):
        args = [str(BIN / "kavro-board-host"), "--port", "0"]
        args += ["--udp-port", "0"] if udp else ["--no-udp"]
        if scenario:
            args += ["--scenario", str(SCENARIOS / scenario)]
        self._errors = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._errors, text=True, bufsize=1)
        self._lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            m = self.wait(r"^listening 127\.0\.0\.1:(\d+)$")
            # The host reads its input only once it has printed where it listens.
            self.stats()
        except (AssertionError, OSError) as e:
            self.close()
            self._errors.seek(0)
            raise AssertionError("kavro-board-host did not start: %s\n%s"
                                 % (e, self._errors.read())) from None
        self.port = int(m.group(1))
        self.net = "127.0.0.1:%d" % self.port
        udp = [re.match(r"^udp 0\.0\.0\.0:(\d+)$", line) for line in self.lines()]
        self.udp_port = next((int(u.group(1)) for u in udp if u), None)

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self._lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _count(self):
        with self._cond:
            return len(self._lines)

    def mark(self):
        """Where the lines of what follows begin: after all the host had to print so far."""
        self.stats()
        return self._count()

    def lines(self, since=0):
        with self._cond:
            return self._lines[since:]

    def wait(self, pattern, since=0, timeout=10):
        """The first line from since on that matches pattern."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self._lines[since:]:
                    m = rx.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    raise AssertionError("no line like %r from the host; it printed:\n%s"
                                         % (pattern, "\n".join(self._lines[since:])))
                self._cond.wait(left)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stats(self):
        """Card 0's counters; the host answers after everything it had to print before."""
        since = self._count()
        self.send("stats 0")
        m = self.wait(r"^stats 0 received (\d+) frames (\d+) intake-max \d+ clients (\d+) ", since)
        return {"received": int(m.group(1)), "frames": int(m.group(2)),
                "clients": int(m.group(3))}

    def outputs(self, since=0):
        """The output changes the card made since a mark, as (bit, level), in order."""
        self.stats()
        return [(int(m.group(1)), int(m.group(2))) for m in
                (re.match(r"^out (\d+) ([01])$", line) for line in self.lines(since)) if m]

    def close(self):
        """Ends the host (the end of its input stops it); its exit code."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(5)
        self.proc.stdout.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, failed, *exc):
        code = self.close()
        self._errors.seek(0)
        errors = self._errors.read()
        self._errors.close()
        # A host that crashed under a test leaves nothing it showed worth believing.
        if not failed and code != 0:
            raise AssertionError("kavro-board-host ended with %d:\n%s" % (code, errors))


class CliCase(unittest.TestCase):
    maxDiff = None

    def ran(self, p):
        return "exit %d\n--- stdout\n%s--- stderr\n%s" % (p.returncode, p.stdout, p.stderr)

    def passes(self, *args, env=None):
        p = kavro_test(*args, env=env)
        self.assertEqual(p.returncode, 0, self.ran(p))
        return p

    def fails(self, code, words, *args, env=None):
        """Runs kavro-test and expects exit code and each of words on standard error."""
        p = kavro_test(*args, env=env)
        self.assertEqual(p.returncode, code, self.ran(p))
        for w in words:
            self.assertIn(w, p.stderr, self.ran(p))
        return p


def ons_then_offs(bits):
    return [(b, 1) for b in bits] + [(b, 0) for b in bits]


def each_on_off(bits):
    return [change for b in bits for change in ((b, 1), (b, 0))]


class Commands(CliCase):
    """Every card subcommand against a healthy simulated card."""

    def test_info(self):
        with BoardHost("wired.yaml") as host:
            p = self.passes("--net", host.net, "info")
        lines = p.stdout.splitlines()
        self.assertEqual(len(lines), 6, p.stdout)
        # The board library is the one beside the program.
        library = re.match(r"^library KAVRO_Net \S+ from (.+)$", lines[0])
        self.assertTrue(library, p.stdout)
        self.assertEqual(Path(library.group(1)).resolve().parent, BIN)
        self.assertEqual(lines[1:5], ["card type 7 32In32Out", "inputs 32 outputs 32",
                                      "firmware 12", "link up"])
        self.assertRegex(lines[5], r"^frame \d+$")

    def test_info_names_the_library_by_its_whole_path(self):
        # Named relative to the working folder, or found by the system's loader: the line
        # still names the file from the root.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        alone = Path(tmp.name) / "kavro-test"
        shutil.copy2(BIN / "kavro-test", alone)
        library = (BIN / "libKAVRO_Net.so.1").resolve()
        with BoardHost() as host:
            cases = [
                ("relative --library", [BIN / "kavro-test", "--library", "./libKAVRO_Net.so.1"],
                 BIN, None),
                ("found by the loader", [alone], tmp.name,
                 dict(os.environ, LD_LIBRARY_PATH=str(BIN))),
            ]
            for name, command, cwd, env in cases:
                with self.subTest(name):
                    p = subprocess.run([*map(str, command), "--net", host.net, "info"], cwd=cwd,
                                       env=env, capture_output=True, text=True,
                                       timeout=RUN_TIMEOUT)
                    self.assertEqual(p.returncode, 0, self.ran(p))
                    m = re.match(r"^library KAVRO_Net \S+ from (/\S+)$", p.stdout.splitlines()[0])
                    self.assertTrue(m, p.stdout)
                    self.assertEqual(Path(m.group(1)), library)

    def test_write_switches_one_output(self):
        with BoardHost("wired.yaml") as host:
            for level in (1, 0):
                mark = host.mark()
                p = self.passes("--net", host.net, "write", 17, level)
                self.assertEqual(p.stdout, "output 17 %d\n" % level)
                self.assertEqual(host.outputs(mark), [(17, level)])

    def test_word_writes_only_the_bits_that_differ(self):
        with BoardHost("wired.yaml") as host:
            before = 0
            for text, word in (("0xA5", 0xA5), ("5a", 0x5A), ("FFFFFFFF", 0xFFFFFFFF),
                               ("0X80000000", 0x80000000), ("0", 0)):
                mark = host.mark()
                p = self.passes("--net", host.net, "word", 0, text)
                self.assertEqual(p.stdout, "group 0 outputs %08x\n" % word)
                self.assertEqual(host.outputs(mark),
                                 [(b, (word >> b) & 1) for b in range(32)
                                  if ((before ^ word) >> b) & 1], text)
                before = word

    def test_read_shows_inputs_and_outputs(self):
        # Inputs 0, 4 and 31 are held on; the outputs are what was written.
        with BoardHost("levels.yaml") as host:
            # The card reports its inputs once it has scanned them, a few ms after it started.
            deadline = time.monotonic() + 10
            while True:
                p = self.passes("--net", host.net, "read")
                if "inputs 00000000" not in p.stdout or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertEqual(p.stdout, "group 0 inputs 80000011 outputs 00000000\n")
            self.passes("--net", host.net, "word", 0, "c0000003")
            p = self.passes("--net", host.net, "read", "--group", 0)
            self.assertEqual(p.stdout, "group 0 inputs 80000011 outputs c0000003\n")

    def test_watch_shows_changes_made_meanwhile(self):
        with BoardHost() as host:
            watch = subprocess.Popen([str(BIN / "kavro-test"), "--net", host.net, "watch",
                                      "--for", "3"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            try:
                # Once the tester has asked for its first report it is watching.
                deadline = time.monotonic() + 10
                while host.stats()["received"] == 0 and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(0.3)
                host.send("in 7 1")
                time.sleep(0.2)
                self.passes("--net", host.net, "write", 4, 1)
                time.sleep(0.2)
                host.send("in 7 0")
                out, err = watch.communicate(timeout=RUN_TIMEOUT)
            finally:
                if watch.poll() is None:
                    watch.kill()
                    watch.communicate()
        self.assertEqual(watch.returncode, 0, err)
        rx = re.compile(r"^(\d+\.\d{3}) frame \d+ group 0 (in \S+ out \S+ \S+)$")
        lines = [rx.match(line) for line in out.splitlines()]
        self.assertTrue(all(lines), out)
        self.assertEqual([m.group(2) for m in lines],
                         ["in 00000080 out 00000000 in7=1",
                          "in 00000080 out 00000010 out4=1",
                          "in 00000000 out 00000010 in7=0"], out)
        times = [float(m.group(1)) for m in lines]
        self.assertEqual(times, sorted(times), out)

    def test_loop_toggles_outputs_in_turn(self):
        with BoardHost("wired.yaml") as host:
            p = self.passes("--net", host.net, "loop", "--count", 5, "--interval", 10)
            self.assertRegex(p.stdout, r"^loop: 5 steps, 0 failed, interval 10 ms, ")
            self.assertRegex(p.stdout, r"\nwrite latency \(until the card's answer\): p50 [\d.]+ ms, "
                                       r"p99 [\d.]+ ms, max [\d.]+ ms\nlink: .*\n$")
            self.assertEqual(host.outputs(), [(0, 1), (1, 1), (2, 1), (3, 1), (4, 1)])

    def test_loop_for_a_duration(self):
        with BoardHost("wired.yaml") as host:
            p = self.passes("--net", host.net, "loop", "--duration", 0.5, "--interval", 20)
            steps = int(re.match(r"^loop: (\d+) steps, 0 failed, interval 20 ms", p.stdout)
                        .group(1))
            # Steps keep to a 20 ms grid: never more than fit into the half second.
            self.assertTrue(1 <= steps <= 26, p.stdout)
            self.assertEqual(len(host.outputs()), steps)

    def test_pulse_trains(self):
        # (options, level the output starts at, the changes the card makes, the asked time
        # from the first edge to the last: --on for each time on, --off for each time off)
        cases = [
            (["--count", 4, "--on", 20, "--off", 20], 0, each_on_off([3]) * 4, 140),
            (["--count", 2, "--on", 20, "--off", 30, "--lead", 50, "--negative"], 1,
             [(3, 0), (3, 1)] * 2, 80),
            # An output already at the train's active level: its first pulse makes no edge.
            (["--count", 3, "--on", 20, "--off", 20], 1, [(3, 0), (3, 1)] * 2 + [(3, 0)], 80),
            (["--count", 2, "--on", 20, "--off", 20, "--negative"], 0, [(3, 1), (3, 0), (3, 1)],
             40),
        ]
        for options, start, changes, span in cases:
            with self.subTest(options=options), BoardHost("wired.yaml") as host:
                if start:
                    self.passes("--net", host.net, "write", 3, start)
                mark = host.mark()
                p = self.passes("--net", host.net, "pulse", 3, *options)
                count = options[1]
                m = re.match(r"^pulse: %d pulses on output 3 \(asked: %d of 20 ms on, \d+ ms "
                             r"off\); first to last edge ([\d.]+) ms \(asked (\d+) ms\); on "
                             r"[\d.]+-[\d.]+ ms, off [\d.]+-[\d.]+ ms, each to be within 10 ms "
                             r"of the asked time\n$" % (count, count), p.stdout)
                self.assertTrue(m, p.stdout)
                self.assertEqual(int(m.group(2)), span)
                self.assertLessEqual(abs(float(m.group(1)) - span), 10, p.stdout)
                self.assertEqual(host.outputs(mark), changes)

    def test_delayoff(self):
        for base, multiple, seconds in (("0.1", 3, 0.3), ("0.5", 1, 0.5), ("1", 1, 1.0)):
            with self.subTest(base=base, multiple=multiple), BoardHost("wired.yaml") as host:
                p = self.passes("--net", host.net, "delayoff", "--base", base,
                                "--multiple", multiple)
                self.assertRegex(p.stdout, r"^delayoff: output 0 went off after [\d.]+ s "
                                           r"\(expected %.3f s\)\n$" % seconds)
                self.assertEqual(host.outputs(), [(0, 1), (0, 0)])

    def test_selftest(self):
        with BoardHost("wired.yaml") as host:
            p = self.passes("--net", host.net, "selftest")
            self.assertEqual(re.findall(r"^(PASS|FAIL) (\w+)", p.stdout, re.M),
                             [("PASS", n) for n in ("open", "info", "outputs", "pulse", "close")])
            self.assertIn("card type 7 32In32Out, firmware 12, 32 inputs, 32 outputs\n",
                          p.stdout)
            self.assertIn("pulse: 3 pulses on output 0 ", p.stdout)
            self.assertEqual(host.outputs(), each_on_off(range(32)) + each_on_off([0]) * 3)


class Wired(CliCase):
    """Outputs wired back to inputs: the checks that confirm every write on its input."""

    def test_selftest_wired(self):
        steps = [("PASS", n) for n in ("open", "info", "outputs", "inputs", "pulse", "close")]
        with BoardHost("wired.yaml") as host:
            p = self.passes("--net", host.net, "selftest", "--wired")
            self.assertEqual(re.findall(r"^(PASS|FAIL) (\w+)", p.stdout, re.M), steps)
        # The PCIe library simulates its cards, outputs wired back to inputs.
        p = self.passes("--pcie", 0, "selftest", "--wired", env=pcie_env())
        self.assertEqual(re.findall(r"^(PASS|FAIL) (\w+)", p.stdout, re.M), steps)

    def test_loop_wired_goes_twice_over_every_output(self):
        with BoardHost("wired.yaml") as host:
            p = self.passes("--net", host.net, "loop", "--wired", "--interval", 5)
            self.assertRegex(p.stdout, r"^loop: 64 steps, 0 failed, interval 5 ms, average step "
                                       r"[\d.]+ ms, each confirmed on its input\n")
            self.assertEqual(host.outputs(), ons_then_offs(range(32)))

    def test_loop_wired_times_the_write_and_the_input_apart(self):
        # Inputs follow 30 ms after their outputs: that time is the input's, not the write's.
        with BoardHost("slow_wires.yaml") as host:
            p = self.passes("--net", host.net, "loop", "--wired", "--count", 4, "--interval", 10)
        stats = {m.group(1): [float(m.group(i)) for i in (2, 3, 4)] for m in re.finditer(
            r"^(write latency|output to input) \([^)]*\): p50 ([\d.]+) ms, p99 ([\d.]+) ms, "
            r"max ([\d.]+) ms$", p.stdout, re.M)}
        self.assertEqual(sorted(stats), ["output to input", "write latency"], p.stdout)
        # The card scans its inputs every 6 ms; the rest is slack for a busy machine.
        self.assertTrue(27 <= stats["output to input"][0] <= 60, p.stdout)
        self.assertLess(stats["write latency"][0], 27, p.stdout)

    def test_selftest_on_inputs_that_do_not_follow(self):
        # A fixture with no wires: the inputs step has one deadline, not one per output, and
        # its FAIL line names every input, however long.
        with BoardHost() as host:
            started_at = time.monotonic()
            p = self.fails(1, ["inputs failed: wrong level: input 0 stayed 0"], "--net", host.net,
                           "selftest", "--wired")
            took = time.monotonic() - started_at
        self.assertLess(took, 10, self.ran(p))
        [fail] = re.findall(r"^FAIL inputs \(\d+ ms\): (.*(?:\n  .*)*)", p.stdout, re.M)
        self.assertEqual(fail.split("\n  "),
                         ["wrong level: input %d stayed 0 after output %d went 1" % (b, b)
                          for b in range(32)])

    def test_selftest_confirm_ms(self):
        # Inputs 30 ms behind their outputs fail a 10 ms confirmation and pass a 100 ms one.
        with BoardHost("slow_wires.yaml") as host:
            self.fails(1, ["inputs failed: wrong level: input 0 stayed 0"], "--net", host.net,
                       "selftest", "--wired", "--confirm-ms", 10)
            p = self.fails(1, [], "--net", host.net, "selftest", "--wired", "--confirm-ms", 100)
        # Only the unwired inputs 4 to 31 fail there.
        self.assertRegex(p.stdout, r"(?m)^FAIL inputs \(\d+ ms\): wrong level: input 4 stayed 0")


class Faults(CliCase):
    """Each fault makes the command fail with its exit code and a message naming the effect,
    beside the library's result code and its text."""

    def test_silent_card_cannot_be_opened(self):
        with BoardHost("silent_at_open.yaml") as host:
            p = self.fails(3, ["cannot reach the card at %s: no answer (" % host.net,
                               "Error Code(15):Operation timeout"], "--net", host.net, "info")
        self.assertEqual(p.stdout, "")

    def test_write_to_a_card_gone_silent_gets_no_answer(self):
        # The first write sets off the silence after its answer; the second gets none, and
        # the outputs after it are not tried: each would only wait out its time again.
        with BoardHost("silent_on_write.yaml") as host:
            p = self.fails(1, [], "--net", host.net, "word", 0, "ff")
            self.assertRegex(p.stderr, r"word failed: output 1: no answer \(\d+ ms\): "
                                       r"Error Code\(24\):Write Timeout\n")
            host.wait(r"^fault 0 silent on$")
            # Output 1 was set; only its answer was lost.
            self.assertEqual(host.outputs(), [(0, 1), (1, 1)])

    def test_garbled_answers_are_named(self):
        # Every second card frame is garbled after the first write: the answers come, at once,
        # but do not read. Nothing is waited out.
        with BoardHost("garbled_on_write.yaml") as host:
            started_at = time.monotonic()
            p = self.fails(1, [], "--net", host.net, "loop", "--count", 6, "--interval", 10)
            took = time.monotonic() - started_at
            host.wait(r"^hit 0 corrupt \d+$")
        failures = re.findall(r"^kavro-test: steps? [\d-]+(?:, output \d+)?: (.*)$", p.stderr,
                              re.M)
        self.assertTrue(failures, self.ran(p))
        for f in failures:
            self.assertRegex(f, r"^garbled answer(?: \([\d.]+ ms\))?: "
                                r"Error Code\(24\):Write Timeout$", self.ran(p))
        self.assertLess(took, 5, self.ran(p))

    def test_link_dropped_during_a_write_is_disconnected(self):
        # Output 1's write waits for an answer from a silent card when the link drops.
        with BoardHost("silent_on_write.yaml") as host:
            word = started("--net", host.net, "word", 0, "ff")
            host.wait(r"^fault 0 silent on$")
            host.send("fault 0 refuse 0")
            host.send("fault 0 drop")
            out, err = word.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(word.returncode, 1, out + err)
        # The drop lands while the write waits (24) or, on a loaded machine, just before the
        # library sends it (21): disconnected either way.
        self.assertRegex(err, r"word failed: output 1: disconnected: "
                              r"Error Code\((24\):Write Timeout|21\):Not ready)\n")

    def test_watch_fails_when_the_link_goes_down(self):
        with BoardHost("wired.yaml") as host:
            watch = subprocess.Popen([str(BIN / "kavro-test"), "--net", host.net, "watch",
                                      "--for", "3"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            time.sleep(1)
            host.send("fault 0 drop")
            out, err = watch.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(watch.returncode, 1, out + err)
        self.assertRegex(out, r"(?m)^[\d.]+ link down$")
        self.assertIn("disconnected: the link went down at", err)

    def test_writes_after_a_dropped_link_are_disconnected(self):
        # Every step after the first fails the same way: one line for the run of them.
        with BoardHost("drop_on_write.yaml") as host:
            p = self.fails(1, ["disconnected"], "--net", host.net, "loop", "--count", 30,
                           "--interval", 20)
            host.wait(r"^fault 0 drop on$")
        self.assertRegex(p.stdout, r"^loop: 30 steps, 29 failed, ")
        failures = re.findall(r"^kavro-test: (steps? [\d-]+)(?:, output \d+)?: (.*)$", p.stderr,
                              re.M)
        # The write under way when the link dropped may fail apart from the rest.
        self.assertIn(len(failures), (1, 2), p.stderr)
        self.assertEqual(failures[-1][0][:6], "steps ", p.stderr)
        self.assertTrue(failures[-1][0].endswith("-30"), p.stderr)
        for _, f in failures:
            self.assertTrue(f.startswith("disconnected: "), p.stderr)

    def test_broken_wire_is_a_wrong_level(self):
        with BoardHost("broken_wire.yaml") as host:
            p = self.fails(1, ["inputs failed: wrong level: input 5 stayed 0 after output 5 "
                               "went 1"], "--net", host.net, "selftest", "--wired")
            self.assertEqual(re.findall(r"^(PASS|FAIL) (\w+)", p.stdout, re.M),
                             [("PASS", "open"), ("PASS", "info"), ("PASS", "outputs"),
                              ("FAIL", "inputs"), ("PASS", "pulse"), ("PASS", "close")])
            p = self.fails(1, ["step 6, output 5: wrong level: input 5 stayed 0 200 ms after "
                               "output 5 went 1"], "--net", host.net, "loop", "--wired",
                           "--count", 8, "--interval", 5, "--confirm-ms", 200)
            self.assertRegex(p.stdout, r"^loop: 8 steps, 1 failed, ")

    def test_unreachable_cards(self):
        nobody = "127.0.0.1:%d" % free_port()
        with BoardHost("refusing.yaml") as refusing:
            cases = [
                ("refused", ["--net", refusing.net, "info"],
                 "the card at %s: connection refused" % refusing.net, None),
                ("nobody listens", ["--net", nobody, "selftest"],
                 "the card at %s: connection refused" % nobody, None),
                ("no such PCIe card", ["--pcie", "3", "info"], "PCIe card 3: no such card",
                 pcie_env("0")),
            ]
            for name, args, what, env in cases:
                with self.subTest(name):
                    p = self.fails(3, ["cannot reach %s: Error Code(2):" % what], *args, env=env)
                    self.assertEqual(p.stdout, "")

    def test_pulse_times_are_checked(self):
        # The card's first edges reach the tester 80 ms late, the later ones on time: an off
        # time looks 80 ms short. A tolerance wider than that lets it pass.
        for tolerance, code in ((10, 1), (150, 0)):
            with self.subTest(tolerance=tolerance), BoardHost("late_reports.yaml") as host:
                p = kavro_test("--net", host.net, "pulse", 1, "--count", 3, "--on", 100,
                               "--off", 100, "--lead", 20, "--tolerance", tolerance)
                self.assertEqual(p.returncode, code, self.ran(p))
                self.assertRegex(p.stdout, r"^pulse: 3 pulses on output 1 .*, each to be within "
                                           r"%d ms of the asked time\n$" % tolerance)
                if code:
                    self.assertRegex(p.stderr, r"pulse failed: wrong timing: [1-5] of 5 on and "
                                               r"off times more than 10 ms from the asked")


class Discover(CliCase):
    """discover, always asked at 127.0.0.1."""

    MACS = ["02:DE:00:00:C1:01", "02:DE:00:00:C1:02"]

    def test_lists_every_card_once(self):
        with BoardHost("two_cards.yaml", udp=True) as host:
            ask = ["discover", "--to", "127.0.0.1", "--port", host.udp_port, "--timeout", 1]
            p = self.passes(*ask)
            self.assertEqual(sorted(p.stdout.splitlines()),
                             ["%s 127.0.0.1 255.255.255.0 127.0.0.1" % m for m in self.MACS])
            p = self.passes(*ask, "--json")
            cards = [json.loads(line) for line in p.stdout.splitlines()]
            self.assertEqual(sorted(cards, key=lambda c: c["mac"]),
                             [{"mac": m, "ip": "127.0.0.1", "mask": "255.255.255.0",
                               "gateway": "127.0.0.1"} for m in self.MACS])

    def test_help_says_a_host_answers_for_all_its_cards(self):
        p = self.passes("discover", "--help")
        self.assertIn("answers for all of them", " ".join(p.stdout.split()))

    def test_nobody_answers(self):
        port = free_port(socket.SOCK_DGRAM)
        p = self.fails(3, ["no card answered 127.0.0.1:%d" % port], "discover", "--to",
                       "127.0.0.1", "--port", port, "--timeout", 0.3)
        self.assertEqual(p.stdout, "")


class Usage(CliCase):
    """Usage errors: exit 2 and a message on standard error, before any card is asked. Port 1
    refuses at once, so a command that went on to the card would exit 3 instead."""

    def test_usage_errors(self):
        card = ["--net", "127.0.0.1:1"]
        cases = [
            ("unknown subcommand", card + ["frobnicate"], "no such command: frobnicate"),
            ("no subcommand", card, ""),
            ("no card option", ["info"], "needs a card"),
            ("two card options", card + ["--pcie", "0", "info"], "excludes"),
            ("PCIe number out of range", ["--pcie", "16", "info"], "--pcie"),
            ("level 2", card + ["write", 3, 2], "level"),
            ("level missing", card + ["write", 3], "level"),
            ("bad hex", card + ["word", 0, "0xZZ"], "not a hexadecimal word"),
            ("hex too long", card + ["word", 0, "123456789"], "not a hexadecimal word"),
            ("hex prefix only", card + ["word", 0, "0x"], "not a hexadecimal word"),
            ("count with duration", card + ["loop", "--count", 3, "--duration", 1], "excludes"),
            ("pulse count 0", card + ["pulse", 3, "--count", 0], "--count"),
            ("delayoff base 2", card + ["delayoff", "--base", 2], "--base"),
            ("loop count 0", card + ["loop", "--count", 0], "--count: must be 1 or more"),
            ("loop duration 0", card + ["loop", "--duration", 0], "--duration: must be more "
                                                                   "than 0"),
            ("watch for 0", card + ["watch", "--for", 0], "--for: must be more than 0"),
            ("stats for 0", card + ["stats", "--for", 0], "--for: must be more than 0"),
            ("watch for a billion years", card + ["watch", "--for", "3e16"], "at most"),
            ("selftest confirm 0", card + ["selftest", "--confirm-ms", 0], "--confirm-ms"),
            # Every card the libraries reach has its pulse generators on outputs 0 to 7.
            ("pulse on output 8", card + ["pulse", 8], "only outputs 0 to 7 have one"),
            ("pulse on output 40", card + ["pulse", 40], "only outputs 0 to 7 have one"),
        ]
        cases += [
            ("host name", ["--net", "localhost:8088", "info"], "four numbers"),
            ("port not a number", ["--net", "127.0.0.1:abc", "info"], "not a port"),
            ("port 0", ["--net", "127.0.0.1:0", "info"], "not a port"),
            ("discover to a bad address", ["discover", "--to", "127.0.0.300"], "four numbers"),
        ]
        for name, args, words in cases:
            with self.subTest(name):
                p = self.fails(2, [words] if words else [], *args)
                self.assertNotEqual(p.stderr.strip(), "", self.ran(p))
                self.assertEqual(p.stdout, "")
                # A bound says what it is, not a type's limit.
                self.assertNotRegex(p.stderr, r"\d{12}", self.ran(p))

    def test_help_offers_what_the_cards_have(self):
        p = self.passes("pulse", "--help")
        self.assertIn("only outputs 0 to 7 have a pulse generator", p.stdout)
        self.assertNotIn("159", p.stdout)
        help_text = " ".join(self.passes("--help").stdout.split())
        for code in ("4 the board library cannot be loaded", "130 interrupted"):
            self.assertIn(code, help_text)

    def test_channels_the_card_does_not_have(self):
        # Known once the card has said its type: still a usage error, and nothing is written.
        with BoardHost("wired.yaml") as host:
            card = ["--net", host.net]
            for args, words in [(["write", 40, 1], "no output 40"),
                                (["word", 1, "1"], "no output group 1"),
                                (["read", "--group", 3], "no group 3")]:
                with self.subTest(args=args):
                    p = self.fails(2, [words, "32 inputs and 32 outputs"], *card, *args)
                    self.assertEqual(p.stdout, "")
            self.assertEqual(host.outputs(), [])


def read_junit(path):
    """The report as plain data: [(suite name, tests, failures, errors, hostname,
    [(case name, classname, None | ("failure" | "error", message, text))], system-out)]."""
    # system-out of a suite is not in every junitparser version; etree reads it.
    outs = [s.findtext("system-out") for s in ET.parse(path).getroot().iter("testsuite")]
    suites = []
    if junitparser:
        xml = junitparser.JUnitXml.fromfile(str(path))
        for suite in (xml if isinstance(xml, junitparser.JUnitXml) else [xml]):
            cases = []
            for case in suite:
                result = case.result if isinstance(case.result, list) else \
                    [case.result] if case.result else []
                kinds = [("failure" if isinstance(r, junitparser.Failure) else
                          "error" if isinstance(r, junitparser.Error) else "skipped",
                          r.message, r.text) for r in result]
                cases.append((case.name, case.classname, kinds[0] if kinds else None))
            suites.append((suite.name, suite.tests, suite.failures, suite.errors,
                           suite.hostname, cases))
    else:
        for suite in ET.parse(path).getroot().iter("testsuite"):
            cases = []
            for case in suite.iter("testcase"):
                r = case.find("failure")
                r = case.find("error") if r is None else r
                cases.append((case.get("name"), case.get("classname"),
                              (r.tag, r.get("message"), r.text) if r is not None else None))
            suites.append((suite.get("name"), int(suite.get("tests")),
                           int(suite.get("failures")), int(suite.get("errors")),
                           suite.get("hostname"), cases))
    return [s + (o,) for s, o in zip(suites, outs)]


def junit_properties(path):
    """The first suite's properties, name to value."""
    if junitparser:
        xml = junitparser.JUnitXml.fromfile(str(path))
        suite = next(iter(xml)) if isinstance(xml, junitparser.JUnitXml) else xml
        return {p.name: p.value for p in suite.properties()}
    suite = next(ET.parse(path).getroot().iter("testsuite"))
    return {p.get("name"): p.get("value") for p in suite.iter("property")}


class Junit(CliCase):
    """--junit FILE: the report a CI server reads."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.report = Path(tmp.name) / "report.xml"

    def test_passing_selftest(self):
        with BoardHost("wired.yaml") as host:
            p = self.passes("--net", host.net, "--junit", self.report, "selftest", "--wired")
        names = ["open", "info", "outputs", "inputs", "pulse", "close"]
        suite = "kavro-test selftest"
        # The hostname is where the checks ran; the card is a property.
        self.assertEqual(read_junit(self.report),
                         [(suite, 6, 0, 0, socket.gethostname(),
                           [(n, suite, None) for n in names], p.stdout)])
        properties = junit_properties(self.report)
        self.assertEqual(properties["card"], host.net)
        self.assertEqual(Path(properties["library"]), (BIN / "libKAVRO_Net.so.1").resolve())

    def test_failing_selftest(self):
        with BoardHost("broken_wire.yaml") as host:
            p = self.fails(1, [], "--net", host.net, "--junit", self.report, "selftest",
                           "--wired")
        [(name, tests, failures, errors, _, cases, out)] = read_junit(self.report)
        self.assertEqual((name, tests, failures, errors), ("kavro-test selftest", 6, 1, 0))
        failed = [(n, r) for n, _, r in cases if r]
        message = "wrong level: input 5 stayed 0 after output 5 went 1"
        self.assertEqual(failed, [("inputs", ("failure", message, message))])
        self.assertEqual(out, p.stdout)

    def test_unreachable_card_is_an_error(self):
        with BoardHost("refusing.yaml") as host:
            self.fails(3, [], "--net", host.net, "--junit", self.report, "info")
        [(name, tests, failures, errors, hostname, cases, _)] = read_junit(self.report)
        self.assertEqual((name, tests, failures, errors, hostname),
                         ("kavro-test info", 1, 0, 1, socket.gethostname()))
        self.assertEqual(junit_properties(self.report)["card"], host.net)
        [(case, _, (kind, message, _))] = cases
        self.assertEqual((case, kind), ("open", "error"))
        self.assertTrue(message.startswith("cannot reach the card at " + host.net), message)


LINK_COUNTERS = ["commands_sent", "frames_received", "heartbeats", "bad_checksums",
                 "bytes_skipped", "answer_timeouts", "writes_unconfirmed", "reconnects",
                 "round_trips"]


def old_library(folder):
    """A copy of the network library as one older than the link counters: the two functions'
    names changed in its symbol tables, so that the loader finds neither."""
    data = (BIN / "libKAVRO_Net.so.1").read_bytes()
    for name in (b"iolb_board_getlinkstats", b"iolb_board_resetlinkstats"):
        assert name in data, name
        data = data.replace(name, name[:-1] + b"X")
    path = Path(folder) / "libKAVRO_Net.so.1"
    path.write_bytes(data)
    return path


class Stats(CliCase):
    """stats, and the link's counters that end loop and selftest and go into their reports."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.report = self.tmp / "report.xml"

    def test_json_counts_the_frames_the_host_garbled(self):
        with BoardHost() as host:
            stats = started("--net", host.net, "stats", "--for", 3, "--json")
            try:
                # Once the card has the first command the card is open.
                while host.stats()["received"] == 0:
                    time.sleep(0.05)
                time.sleep(0.3)
                mark = host.mark()
                host.send("fault 0 corrupt 2")
                host.wait(r"^fault 0 corrupt on$", mark)
                for i in range(12):
                    host.send("in 5 %d" % (i % 2 == 0))
                    time.sleep(0.03)
                host.send("fault 0 off")
                host.wait(r"^fault 0 corrupt off$", mark)
                out, err = stats.communicate(timeout=RUN_TIMEOUT)
            finally:
                if stats.poll() is None:
                    stats.kill()
                    stats.communicate()
            lines = host.lines(mark)
        self.assertEqual(stats.returncode, 0, out + err)
        hits = len([line for line in lines[:lines.index("fault 0 corrupt off")]
                    if re.match(r"^hit 0 corrupt \d+$", line)])
        self.assertGreater(hits, 0)
        counters = json.loads(out)
        self.assertEqual(counters["bad_checksums"], hits, out)
        self.assertGreaterEqual(counters["bytes_skipped"], hits, out)
        self.assertGreaterEqual(counters["frames_received"], 12 - hits, out)
        self.assertEqual((counters["connected"], counters["reconnects"]), (True, 0), out)
        # Rates over the whole watch, which saw every garbled frame.
        self.assertAlmostEqual(counters["seconds"], 3, delta=0.5)
        self.assertEqual(sorted(counters["per_second"]), sorted(LINK_COUNTERS))
        self.assertAlmostEqual(counters["per_second"]["bad_checksums"] * counters["seconds"],
                               hits, delta=0.05)
        self.assertEqual(len(counters["round_trip_histogram"]), 12)

    def test_lines_name_each_counter_with_its_rate(self):
        with BoardHost() as host:
            p = self.passes("--net", host.net, "stats", "--for", 0.5)
        lines = p.stdout.splitlines()
        self.assertRegex(lines[0], r"^link up \d\d:\d\d:\d\d, counted over \d\d:\d\d:\d\d, "
                                   r"(last frame \d+ ms ago|no frame yet), rates over 0\.5 s$")
        self.assertEqual([line.split(" ")[0] for line in lines[1:10]], LINK_COUNTERS)
        for line in lines[1:10]:
            self.assertRegex(line, r"^\w+ \d+ \([\d.]+/s\)$")
        self.assertEqual(lines[10:], ["round trip: no confirmed write timed",
                                      "round trip histogram: <=50us 0, <=100us 0, <=200us 0, "
                                      "<=500us 0, <=1ms 0, <=2ms 0, <=5ms 0, <=10ms 0, <=20ms 0, "
                                      "<=50ms 0, <=100ms 0, >100ms 0"])

    def test_loop_and_selftest_end_with_the_counters(self):
        # (command, the writes it confirms: each one round trip)
        cases = [(["loop", "--count", 5, "--interval", 10], 5), (["selftest"], 64)]
        with BoardHost("wired.yaml") as host:
            for args, writes in cases:
                with self.subTest(args[0]):
                    p = self.passes("--net", host.net, "--junit", self.report, *args)
                    last = p.stdout.splitlines()[-1]
                    m = re.match(r"^link: (.*?)(?: \(p99 [\d.]+ ms\))?$", last)
                    self.assertTrue(m, p.stdout)
                    counters = dict(pair.split(" ") for pair in m.group(1).split(", "))
                    self.assertEqual(list(counters), LINK_COUNTERS)
                    self.assertEqual(int(counters["round_trips"]), writes, last)
                    self.assertEqual(int(counters["bad_checksums"]), 0, last)
                    self.assertGreaterEqual(int(counters["commands_sent"]), writes, last)
                    # The report carries what the line says, and more.
                    properties = junit_properties(self.report)
                    for name, value in counters.items():
                        self.assertEqual(properties["link." + name], value, name)
                    self.assertEqual(properties["link.connected"], "1")
                    histogram = [int(n) for n in
                                 properties["link.round_trip_histogram"].split(",")]
                    self.assertEqual((len(histogram), sum(histogram)), (12, writes))
                    self.assertLessEqual(int(properties["link.round_trip_p50_us"]),
                                         int(properties["link.round_trip_p99_us"]))

    def test_a_library_without_counters(self):
        library = old_library(self.tmp)
        with BoardHost("wired.yaml") as host:
            card = ["--net", host.net, "--library", library]
            p = self.fails(4, ["the board library %s has no link counters" % library,
                               "older than this program"], *card, "--junit", self.report,
                           "stats")
            self.assertEqual(p.stdout, "")
            [(_, tests, failures, errors, _, [(case, _, result)], _)] = read_junit(self.report)
            self.assertEqual((tests, failures, errors, case, result[0]),
                             (1, 0, 1, "library", "error"))
            # The other commands work as before and say the counters are missing.
            p = self.passes(*card, "--junit", self.report, "loop", "--count", 2, "--interval", 5)
            self.assertEqual(p.stdout.splitlines()[-1], "link: no counters in this board library")
            self.assertFalse([n for n in junit_properties(self.report) if n.startswith("link.")])


class Interrupts(CliCase):
    """Ctrl-C before a command's end: exit 130, said on both outputs and in the report, never
    a pass."""

    def test_interrupted_commands(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        report = Path(tmp.name) / "report.xml"
        # (command, a host line that shows it under way, what it prints when interrupted)
        cases = [
            (["loop", "--count", 100000, "--interval", 5], r"^out 0 1$",
             r"(?m)^loop: interrupted after \d+ of 100000 steps, 0 failed, "),
            (["watch"], None, r"(?m)^watch: interrupted after [\d.]+ s, 0 changes$"),
            # The counters still come, with their rates over the time it ran.
            (["stats", "--for", 100], None, r"(?m)^bad_checksums 0 \(0/s\)$[\s\S]*"
                                            r"^stats: interrupted after [\d.]+ s$"),
            (["pulse", 2, "--count", 1000, "--on", 20, "--off", 20], r"^out 2 1$",
             r"(?m)^pulse: interrupted after \d+ of 1000 pulses on output 2; the train was "
             r"stopped$"),
        ]
        for args, under_way, says in cases:
            with self.subTest(args[0]), BoardHost() as host:
                command = started("--net", host.net, "--junit", report, *args)
                try:
                    if under_way:
                        host.wait(under_way)
                    else:
                        while host.stats()["received"] == 0:
                            time.sleep(0.05)
                    time.sleep(0.3)
                    command.send_signal(signal.SIGINT)
                    out, err = command.communicate(timeout=RUN_TIMEOUT)
                finally:
                    if command.poll() is None:
                        command.kill()
                        command.communicate()
                self.assertEqual(command.returncode, 130, out + err)
                self.assertRegex(out, says)
                self.assertIn("kavro-test: %s interrupted before its end" % args[0], err)
                [(_, _, failures, errors, _, cases_, _)] = read_junit(report)
                self.assertEqual((failures, errors), (0, 1))
                self.assertEqual(cases_[-1][0], args[0])
                self.assertEqual(cases_[-1][2][:2], ("error", "interrupted"))
                # Nothing runs on after it: a pulse train is stopped with the command.
                mark = host.mark()
                time.sleep(0.2)
                self.assertEqual(host.outputs(mark), [])


class SetupErrors(CliCase):
    """A board library that cannot be loaded is the machine's fault, not the card's: exit 4
    with the loader's words."""

    def test_library_cannot_be_loaded(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        text = Path(tmp.name) / "libKAVRO_Net.so.1"
        text.write_text("not a library\n")
        report = Path(tmp.name) / "report.xml"
        cases = [
            ("missing", Path(tmp.name) / "missing.so", "cannot open shared object file"),
            ("not a shared object", text, "cannot load the board library %s: " % text),
        ]
        for name, library, words in cases:
            with self.subTest(name):
                p = self.fails(4, [words], "--net", "127.0.0.1:1", "--library", library,
                               "--junit", report, "info")
                self.assertEqual(p.stdout, "")
                [(_, tests, failures, errors, _, [(case, _, result)], _)] = read_junit(report)
                self.assertEqual((tests, failures, errors, case, result[0]),
                                 (1, 0, 1, "library", "error"))


def link_send(*args):
    return subprocess.run([str(BIN / "kavro-link-send"), *map(str, args)], capture_output=True,
                          text=True, timeout=RUN_TIMEOUT)


class LinkSend(CliCase):
    """kavro-link-send waits for the answers the card owes and fails when they do not come."""

    def setUp(self):
        if not (BIN / "kavro-link-send").is_file():
            self.skipTest("no kavro-link-send in this build")

    def test_answers_come(self):
        # Commands answered always, writes that change an output, and some that are not
        # answered at all, which are not waited for: a long time-out is never waited out.
        with BoardHost() as host:
            started_at = time.monotonic()
            p = link_send("--timeout", 20000, host.net, "set", 3, "clear", 3, "read", "code", 10,
                          1, "pulse", 2, 2, 20, 20, "code", 4, "code", 99, "badsum", "set", 6,
                          "word", "ff", "stop")
            took = time.monotonic() - started_at
        self.assertEqual(p.returncode, 0, self.ran(p))
        self.assertLess(took, 15, self.ran(p))
        self.assertEqual(len(re.findall(r"(?m)^-> ", p.stdout)), 10, p.stdout)

    def test_answers_that_do_not_come(self):
        # (scenario, host lines first, arguments, what standard error says)
        cases = [
            ("silent_at_open.yaml", [], ["read"],
             ["no answer to ReadGroup(7) sel 0x01 group 0 within 300 ms",
              "the card has sent nothing since the connection opened"]),
            # Once the card has reported output 3 on, clearing it is owed an answer.
            ("silent_on_write.yaml", [], ["set", 3, "clear", 3],
             ["no answer to ClearOutBit(2) sel 0x02 group 0 bit 3 within 300 ms"]),
            (None, ["fault 0 corrupt 1"], ["read"],
             ["no answer to ReadGroup(7)", "bytes came that were no card frame"]),
            ("drop_on_write.yaml", [], ["set", 3, "read"],
             ["the card closed the connection after SetOutBit(1) sel 0x01 group 0 bit 3"]),
        ]
        for scenario, lines, args, words in cases:
            with self.subTest(args=args, scenario=scenario), BoardHost(scenario) as host:
                for line in lines:
                    host.send(line)
                host.stats()
                p = link_send("--timeout", 300, host.net, *args)
                self.assertEqual(p.returncode, 1, self.ran(p))
                for w in words:
                    self.assertIn(w, p.stderr, self.ran(p))

    def test_usage(self):
        for args in (["--timeout", 0, "127.0.0.1:1", "read"],
                     ["--timeout", "soon", "127.0.0.1:1", "read"],
                     ["--frobnicate", "127.0.0.1:1", "read"],
                     ["127.0.0.1:0", "read"], ["127.0.0.1:65536", "read"],
                     ["127.0.0.1:+80", "read"], ["127.0.0.1:", "read"], [":8088", "read"]):
            with self.subTest(args=args):
                p = link_send(*args)
                self.assertEqual(p.returncode, 2, self.ran(p))
                self.assertEqual(p.stdout, "")


GROUPS = {"commands": [Commands], "wired": [Wired], "faults": [Faults],
          "discover": [Discover], "usage": [Usage], "junit": [Junit],
          "interrupts": [Interrupts], "setup": [SetupErrors], "stats": [Stats],
          "link_send": [LinkSend]}


def main():
    global BIN
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, type=Path,
                        help="the folder of kavro-test and kavro-board-host")
    parser.add_argument("--group", choices=sorted(GROUPS), action="append",
                        help="run only this group (may be repeated)")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    BIN = args.bin.resolve()
    for program in ("kavro-test", "kavro-board-host"):
        if not (BIN / program).is_file():
            parser.error("no %s in %s" % (program, BIN))
    if junitparser is None and (not args.group or "junit" in args.group):
        print("note: junitparser cannot be imported by %s; the reports are read with "
              "xml.etree" % sys.executable, file=sys.stderr)
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for group in args.group or sorted(GROUPS):
        for cls in GROUPS[group]:
            suite.addTests(loader.loadTestsFromTestCase(cls))
    result = unittest.TextTestRunner(verbosity=2 if args.verbose else 1).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
