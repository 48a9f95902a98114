#!/usr/bin/env python3
"""The README's command examples, run the way a script runs them, against the built programs.

    readme_examples_test.py --source DIR --bin DIR [--readme FILE]

Every code block of the README (indented or fenced) whose commands run a program of the build
(build/bin/...) or tshark, tcpdump, sigrok-cli, socat or mbpoll is an example; usage synopses (with
"[--" or "(--") and blocks of the project's own scripts are not. A block is a transcript when
it has "$ " lines: those are its commands and the lines under each the output the command
prints; otherwise every line is a command.

Each example runs as one bash script with "set -e" and nothing on its standard input (as in a
script or a CI job), in a folder of its own in which build/bin is the build's bin folder and
the source tree's other entries are linked, so that the commands run exactly as written. It
passes when every command succeeds, each transcript command printed its lines in order
(numbers and MAC addresses may differ, spacing does not count; other lines may come between),
and nothing it started is left running when it ends. A command in the background prints when it
gets to it, so its lines are looked for in everything from its start to the end. A block whose last command keeps a host
in the foreground passes when the host listens and stops on SIGINT (Ctrl-C in a terminal).

Commands of programs with windows (the testers, the virtual board, gtkwave) are left out,
saying so; a block that captures live (tcpdump) is skipped unless run as root, and one that
needs a tool that is not installed is skipped, saying which. Exit 77 when nothing ran.

The examples use the programs' default ports (TCP 8088 and 1502 on 127.0.0.1, UDP 23456); each
block waits until they are free before it starts.
"""
import argparse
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
from pathlib import Path

SKIP = 77
BLOCK_TIMEOUT = 180  # seconds a block may take; generous for a loaded machine or a sanitizer build
LISTEN_TIMEOUT = 60
MARK = "\x1eREADME-COMMAND"
TOOLS = ("tshark", "tcpdump", "sigrok-cli", "socat", "mbpoll")
WINDOWED = re.compile(r"^(KAVROApp_\w+|KAVROVirtualBoard_\w+|gtkwave)$")
TCP_PORTS = (8088, 1502)  # the board link's and kavro-modbus's defaults
VALUE = re.compile(r"(?:[0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}|\d+(?:\.\d+)?")


class Command:
    def __init__(self, text, line):
        self.text = text  # as written, continuation lines included
        self.line = line  # README line number
        self.expected = []  # output lines shown under it in a transcript
        words = re.sub(r"\\\n", " ", text).split()
        self.programs = [Path(w).name for w in words if w.startswith("build/bin/")]
        self.tools = [w for w in words if w in TOOLS]
        self.windowed = [p for p in self.programs + words[:1] if WINDOWED.match(p)]
        code = text.split(" #")[0].rstrip()
        self.background = code.endswith("&") and not code.endswith("&&")


class Block:
    def __init__(self, lines, first_line):
        self.first_line = first_line
        self.commands = []
        transcript = any(l.startswith("$ ") for l in lines)
        continued = False
        for n, l in enumerate(lines, first_line):
            if continued:
                self.commands[-1].text += "\n" + l
            elif transcript and l.startswith("$ "):
                self.commands.append(Command(l[2:], n))
            elif transcript:
                if self.commands and l.strip():
                    self.commands[-1].expected.append(l)
                continue
            elif l.strip():
                self.commands.append(Command(l, n))
            else:
                continue
            continued = l.endswith("\\")

    def kind(self):
        """Why the block is not an example, or None when it is one."""
        if not self.commands:
            return "text"
        text = "\n".join(c.text for c in self.commands)
        if "[--" in text or "(--" in text:
            return "a synopsis"
        if self.commands[0].text.startswith("bash "):
            return "the project's own script"
        if not any(c.programs or c.tools for c in self.commands):
            return "not a command of the tool set"
        return None

    def foreground_host(self):
        last = self.commands[-1]
        return "kavro-board-host" in last.programs and not last.background


def code_blocks(readme):
    """(first line number, lines) of each indented or fenced code block."""
    lines = readme.read_text(encoding="utf-8").splitlines()
    blocks, i = [], 0
    while i < len(lines):
        if lines[i].startswith("```"):
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            blocks.append((i + 2, lines[i + 1:j]))
            i = j + 1
            continue
        if lines[i].startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            j = i
            while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
                j += 1
            body = lines[i:j]
            while body and not body[-1].strip():
                body.pop()
            blocks.append((i + 1, [l[4:] for l in body]))
            i = j
            continue
        i += 1
    return blocks


def line_pattern(expected):
    """A regex for an output line shown in the README: its numbers and MACs may differ."""
    text = " ".join(expected.split())
    out, pos = [], 0
    for m in VALUE.finditer(text):
        out.append(re.escape(text[pos:m.start()]))
        out.append(r"(?:[0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}" if ":" in m.group()
                   else r"\d+(?:\.\d+)?")
        pos = m.end()
    out.append(re.escape(text[pos:]))
    return re.compile("".join(out))


def missing_lines(expected, actual):
    """The first expected line not found, in order, among the actual ones (None: all found)."""
    actual = [" ".join(l.split()) for l in actual]
    i = 0
    for e in expected:
        pattern = line_pattern(e)
        while i < len(actual) and not pattern.fullmatch(actual[i]):
            i += 1
        if i == len(actual):
            return e
        i += 1
    return None


def ports_free():
    try:
        for port in TCP_PORTS:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
                t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                t.bind(("127.0.0.1", port))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("0.0.0.0", 23456))
        return True
    except OSError:
        return False


def group_members(pgid):
    """The live processes of a process group (zombies are gone already)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path("/proc", entry, "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] != "Z":
            pids.append(int(entry))
    return pids


def describe(pid):
    try:
        return Path("/proc", str(pid), "cmdline").read_bytes().replace(b"\0", b" ").decode().strip()
    except OSError:
        return str(pid)


def end_group(pgid):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        end = time.monotonic() + 5
        while time.monotonic() < end and group_members(pgid):
            time.sleep(0.1)


def workspace(source, bin_dir):
    """A folder in which build/bin is the build's programs and the sources are at hand."""
    work = Path(tempfile.mkdtemp(prefix="kavro-readme-"))
    (work / "build").mkdir()
    (work / "build" / "bin").symlink_to(bin_dir.resolve())
    for entry in source.iterdir():
        if not entry.name.startswith(("build", ".")):
            (work / entry.name).symlink_to(entry.resolve())
    return work


def run_block(block, source, bin_dir):
    """A list of failures of one example."""
    script = ["set -e"]
    for i, c in enumerate(block.commands):
        script.append("printf '%s %d\\n'" % (MARK, i))
        script.append(": left out, it opens a window" if c.windowed else c.text)
    end = time.monotonic() + LISTEN_TIMEOUT
    while not ports_free():
        if time.monotonic() > end:
            return ["TCP %s on 127.0.0.1 or UDP 23456 stayed in use by another program"
                    % " or ".join(map(str, TCP_PORTS))]
        time.sleep(0.5)

    work = workspace(source, bin_dir)
    script_file = work.parent / (work.name + ".sh")
    script_file.write_text("\n".join(script) + "\n")
    output, lock = [], threading.Lock()
    proc = subprocess.Popen(["/bin/bash", str(script_file)], cwd=work, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", start_new_session=True)

    def read():
        for line in proc.stdout:
            with lock:
                output.append(line.rstrip("\n"))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    failures = []
    try:
        if block.foreground_host():
            last_mark = "%s %d" % (MARK, len(block.commands) - 1)
            deadline = time.monotonic() + LISTEN_TIMEOUT
            while time.monotonic() < deadline and proc.poll() is None:
                with lock:
                    tail = output[output.index(last_mark):] if last_mark in output else []
                if any(l.startswith("listening ") for l in tail):
                    break
                time.sleep(0.1)
            if proc.poll() is not None:
                failures.append("the host in the foreground stopped by itself")
            else:
                time.sleep(1)
                if proc.poll() is not None:
                    failures.append("the host in the foreground stopped by itself")
                # Ctrl-C: the terminal signals the foreground job, not the shell.
                for pid in group_members(proc.pid):
                    if pid != proc.pid:
                        try:
                            os.kill(pid, signal.SIGINT)
                        except ProcessLookupError:
                            pass
        try:
            rc = proc.wait(timeout=BLOCK_TIMEOUT)
        except subprocess.TimeoutExpired:
            rc = None
            failures.append("still running after %d s" % BLOCK_TIMEOUT)
        # What the script stopped last may still be on its way out.
        settle = time.monotonic() + 5
        while group_members(proc.pid) and time.monotonic() < settle:
            time.sleep(0.1)
        left = [describe(p) for p in group_members(proc.pid)]
        if left and rc is not None:
            failures.append("left running: " + "; ".join(left))
    finally:
        end_group(proc.pid)
        reader.join(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
        script_file.unlink()

    if rc not in (0, None):
        failures.append("the script exited with %d" % rc)
    segments, current = {}, None
    for line in output:
        if line.startswith(MARK + " "):
            current = int(line.split()[-1])
            segments[current] = []
        elif current is not None:
            segments[current].append(line)
    for i, c in enumerate(block.commands):
        if i not in segments:
            if not failures:
                failures.append("line %d never ran" % c.line)
            continue
        printed = segments[i]
        if c.background:
            printed = [l for j in sorted(segments) if j >= i for l in segments[j]]
        missing = missing_lines(c.expected, printed)
        if missing is not None:
            failures.append("line %d: no output line like %r" % (c.line, missing))
    if failures:
        failures.append("its output:\n    " + "\n    ".join(output[-60:]))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True, type=Path)
    ap.add_argument("--bin", required=True, type=Path)
    ap.add_argument("--readme", type=Path, help="the README to read (default: the source's)")
    args = ap.parse_args()
    readme = args.readme or args.source / "README.md"

    ran, failed = 0, 0
    for first_line, lines in code_blocks(readme):
        block = Block(lines, first_line)
        where = "README line %d" % first_line
        not_example = block.kind()
        if not_example:
            if not_example != "text":
                print("not an example (%s): %s: %s" % (not_example, where, lines[0].strip()))
            continue
        tools = sorted({t for c in block.commands if not c.windowed for t in c.tools})
        absent = [t for t in tools if not shutil.which(t)]
        if absent:
            print("SKIPPED %s: %s not installed" % (where, ", ".join(absent)))
            continue
        if "tcpdump" in tools and os.geteuid() != 0:
            print("SKIPPED %s: tcpdump captures on lo, which needs root" % where)
            continue
        unbuilt = sorted({p for c in block.commands if not c.windowed for p in c.programs
                          if not (args.bin / p).exists()})
        if unbuilt:
            print("FAILED %s: not in %s: %s" % (where, args.bin, ", ".join(unbuilt)))
            failed += 1
            continue
        for c in block.commands:
            if c.windowed:
                print("  left out, it opens a window: line %d: %s" % (c.line, c.text))
        started = time.monotonic()
        failures = run_block(block, args.source, args.bin)
        ran += 1
        if failures:
            failed += 1
            print("FAILED %s:\n  %s" % (where, "\n  ".join(failures)))
        else:
            print("passed %s (%d commands, %.1f s)" % (where, len(block.commands),
                                                      time.monotonic() - started))
        sys.stdout.flush()
    print("%d examples ran, %d failed" % (ran, failed))
    if failed:
        return 1
    return 0 if ran else SKIP


if __name__ == "__main__":
    sys.exit(main())
