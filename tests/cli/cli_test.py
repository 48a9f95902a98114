#!/usr/bin/env python3
"""kavro-test from the outside: every subcommand against simulated cards of kavro-board-host,
the faults a production line meets (time-out, disconnected, wrong level, a card that cannot be
reached), usage errors, and the JUnit report.

    cli_test.py --bin DIR [--group NAME] [-v]

DIR holds kavro-test, kavro-board-host and the board libraries. Each group is one ctest entry;
without --group every group runs. Hosts listen on free ports of 127.0.0.1 only.
"""
import argparse
import json
import os
import re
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
        m = self.wait(r"^stats 0 received (\d+) frames (\d+) intake-max \d+ clients (\d+)$", since)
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
            self.assertRegex(p.stdout, r"\nlatency: p50 [\d.]+ ms, p99 [\d.]+ ms, max [\d.]+ ms\n$")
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
        # (options, level the output starts at, the changes the card makes)
        cases = [
            (["--count", 4, "--on", 20, "--off", 20], 0, each_on_off([3]) * 4),
            (["--count", 2, "--on", 20, "--off", 30, "--lead", 50, "--negative"], 1,
             [(3, 0), (3, 1)] * 2),
            # An output already at the train's active level: its first pulse makes no edge.
            (["--count", 3, "--on", 20, "--off", 20], 1, [(3, 0), (3, 1)] * 2 + [(3, 0)]),
            (["--count", 2, "--on", 20, "--off", 20, "--negative"], 0, [(3, 1), (3, 0), (3, 1)]),
        ]
        for options, start, changes in cases:
            with self.subTest(options=options), BoardHost("wired.yaml") as host:
                if start:
                    self.passes("--net", host.net, "write", 3, start)
                mark = host.mark()
                p = self.passes("--net", host.net, "pulse", 3, *options)
                count = options[1]
                self.assertRegex(p.stdout, r"^pulse: %d pulses on output 3 in [\d.]+ s "
                                           r"\(asked: %d of 20 ms on, \d+ ms off\)\n$"
                                 % (count, count))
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


class Faults(CliCase):
    """Each fault makes the command fail with its exit code and a message naming the effect."""

    def test_silent_card_cannot_be_opened(self):
        with BoardHost("silent_at_open.yaml") as host:
            p = self.fails(3, ["cannot reach the card at %s" % host.net, "time-out"],
                           "--net", host.net, "info")
        self.assertEqual(p.stdout, "")

    def test_write_to_a_card_gone_silent_times_out(self):
        # The first write sets off the silence after its answer; the second gets none, and
        # the outputs after it are not tried: each would only wait out its time again.
        with BoardHost("silent_on_write.yaml") as host:
            p = self.fails(1, [], "--net", host.net, "word", 0, "ff")
            self.assertRegex(p.stderr, r"word failed: output 1: time-out: ")
            host.wait(r"^fault 0 silent on$")
            # Output 1 was set; only its answer was lost.
            self.assertEqual(host.outputs(), [(0, 1), (1, 1)])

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
        with BoardHost("drop_on_write.yaml") as host:
            p = self.fails(1, ["disconnected"], "--net", host.net, "loop", "--count", 4,
                           "--interval", 100)
            host.wait(r"^fault 0 drop on$")
        self.assertRegex(p.stdout, r"^loop: 4 steps, [1-3] failed, ")
        failures = re.findall(r"^kavro-test: step \d+, output \d+: (.*)$", p.stderr, re.M)
        self.assertTrue(failures, p.stderr)
        for f in failures:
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
                ("refused", ["--net", refusing.net, "info"], refusing.net, None),
                ("nobody listens", ["--net", nobody, "selftest"], nobody, None),
                ("no such PCIe card", ["--pcie", "3", "info"], None, pcie_env("0")),
            ]
            for name, args, where, env in cases:
                with self.subTest(name):
                    p = self.fails(3, ["cannot reach " + ("the card at " + where if where else
                                                           "PCIe card 3")], *args, env=env)
                    self.assertEqual(p.stdout, "")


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

    def test_channels_the_card_does_not_have(self):
        # Known once the card has said its type: still a usage error, and nothing is written.
        with BoardHost("wired.yaml") as host:
            card = ["--net", host.net]
            for args, words in [(["write", 40, 1], "no output 40"),
                                (["pulse", 32], "no output 32"),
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
        self.assertEqual(read_junit(self.report),
                         [(suite, 6, 0, 0, host.net, [(n, suite, None) for n in names],
                           p.stdout)])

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
                         ("kavro-test info", 1, 0, 1, host.net))
        [(case, _, (kind, message, _))] = cases
        self.assertEqual((case, kind), ("open", "error"))
        self.assertTrue(message.startswith("cannot reach the card at " + host.net), message)


GROUPS = {"commands": [Commands], "wired": [Wired], "faults": [Faults],
          "discover": [Discover], "usage": [Usage], "junit": [Junit]}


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
