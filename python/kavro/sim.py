"""Simulated KAVRO network cards: ``kavro-board-host`` run and driven from Python.

    from kavro.sim import Host
    import kavro

    with Host(cards=2) as host, kavro.open_net(host.cards[0].address) as card:
        host.set_input(0, 5, True)
        card.wait_input(5, True, timeout=1.0)
        card.write(3, True)
        host.wait_output(0, 3, True, timeout=1.0)

The host listens on free ports of 127.0.0.1 (``--port 0 --consecutive-ports``) and leaves the
UDP configuration protocol off (``--no-udp``), so that tests never collide on fixed ports nor
answer anything beyond the loopback. It is driven through its control lines on standard
input; a line the host refuses raises :class:`HostCommandError` with the host's message."""

from __future__ import annotations

import os
import re
import selectors
import shutil
import signal
import subprocess
import threading
import time
import weakref
from collections import deque
from pathlib import Path
from typing import IO, Deque, Dict, List, NamedTuple, Optional, Sequence, Set, Union

from ._library import source_tree

PROGRAM = "kavro-board-host"

PathLike = Union[str, "os.PathLike[str]"]

# Lines kept for wait_line() and lines(); older ones are let go.
_KEEP_LINES = 100_000
# The host may need this long to stop by itself at the end of its input.
_STOP_WAIT = 5.0


class HostError(RuntimeError):
    """The host did not start, stopped on its own, or did not answer."""


class HostCommandError(HostError):
    """The host refused a control line; ``line`` is the line, ``message`` what the host said
    about it on standard error."""

    def __init__(self, line: str, message: str) -> None:
        self.line = line
        self.message = message
        super().__init__("kavro-board-host refused %r: %s" % (line, message))


class HostCard(NamedTuple):
    """One card of a host."""

    index: int
    """The card's number in the host's control lines (0, 1, ...)."""
    address: str
    """Where it listens: ``"127.0.0.1:PORT"``, what :func:`kavro.open_net` takes."""


def find_program(program: Optional[PathLike] = None) -> str:
    """The ``kavro-board-host`` to run: ``program`` when given, else the one in
    KAVRO_BIN_DIR when set, else the one the source tree's build made (``build/bin``), else
    the one on the path. Raises ``FileNotFoundError`` naming the places looked at."""
    if program is not None:
        p = Path(program)
        if p.is_dir():
            p = p / PROGRAM
        if not p.is_file():
            raise FileNotFoundError("no %s at %s" % (PROGRAM, p))
        return str(p)
    tried: List[str] = []
    env = os.environ.get("KAVRO_BIN_DIR")
    if env:
        p = Path(env) / PROGRAM
        if p.is_file():
            return str(p)
        raise FileNotFoundError("no %s in KAVRO_BIN_DIR (%s)" % (PROGRAM, env))
    p = source_tree() / "build" / "bin" / PROGRAM
    tried.append(str(p))
    if p.is_file():
        return str(p)
    found = shutil.which(PROGRAM)
    if found:
        return found
    tried.append("the path")
    raise FileNotFoundError("cannot find %s; looked at %s. Name it with program=PATH or set "
                            "KAVRO_BIN_DIR." % (PROGRAM, ", ".join(tried)))


def _stop_process(proc: "subprocess.Popen[bytes]") -> None:
    """Ends the host: end of input first (its own clean stop), then SIGTERM, then SIGKILL.
    Its output pipes are the reader's, which closes them once they have ended."""
    if proc.poll() is None:
        try:
            if proc.stdin:
                proc.stdin.close()
        except OSError:
            pass
        for sig in (None, signal.SIGTERM, signal.SIGKILL):
            if sig is not None:
                try:
                    proc.send_signal(sig)
                except ProcessLookupError:
                    pass
            try:
                proc.wait(_STOP_WAIT)
                break
            except subprocess.TimeoutExpired:
                continue
    try:
        if proc.stdin:
            proc.stdin.close()
    except OSError:
        pass


class _Output:
    """What the host printed, read on a thread of its own. It holds no reference to the
    Host, so that a Host nobody holds any more is collected and its process stopped."""

    def __init__(self) -> None:
        self.cond = threading.Condition()
        self.out: Deque[str] = deque(maxlen=_KEEP_LINES)
        self.out_count = 0  # standard output lines seen, those let go included
        self.err: List[str] = []
        self.outputs: Dict[int, int] = {}
        self.faults: Dict[int, Set[str]] = {}
        self.eof = False

    def since(self, start: int, end: Optional[int] = None) -> List[str]:
        """Standard output lines start to end (counts of lines), those still kept. Called
        with cond held."""
        first = self.out_count - len(self.out)
        lines = list(self.out)
        return lines[max(0, start - first):None if end is None else max(0, end - first)]

    def read(self, stdout_file: IO[bytes], stderr_file: IO[bytes]) -> None:
        """Reads both streams until both have ended, then closes them."""
        stdout, stderr = stdout_file.fileno(), stderr_file.fileno()
        sel = selectors.DefaultSelector()
        partial = {stdout: b"", stderr: b""}
        sel.register(stdout, selectors.EVENT_READ)
        sel.register(stderr, selectors.EVENT_READ)
        open_fds = 2
        while open_fds:
            ready = [key.fd for key, _ in sel.select()]
            # Standard error first: a refusal is written before the answer to the line after
            # it, so it is taken before that answer.
            for fd in sorted(ready, key=lambda f: f != stderr):
                data = os.read(fd, 65536)
                if not data:
                    sel.unregister(fd)
                    open_fds -= 1
                    data = b"\n" if partial[fd] else b""
                lines = (partial[fd] + data).split(b"\n")
                partial[fd] = lines.pop()
                if lines:
                    self.take([ln.decode("utf-8", "replace") for ln in lines], fd == stderr)
        sel.close()
        stdout_file.close()
        stderr_file.close()
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def take(self, lines: List[str], errors: bool) -> None:
        with self.cond:
            if errors:
                self.err.extend(lines)
            else:
                for line in lines:
                    self.out.append(line)
                    self.out_count += 1
                    self.note(line)
            self.cond.notify_all()

    def note(self, line: str) -> None:
        try:
            self._note(line)
        except ValueError:
            pass  # a line of another form: kept in the lines, nothing to follow

    def _note(self, line: str) -> None:
        words = line.split()
        if len(words) in (3, 4) and words[0] == "out":
            card, bit, level = (0, *words[1:]) if len(words) == 3 else words[1:]
            mask = 1 << int(bit)
            word = self.outputs.get(int(card), 0)
            self.outputs[int(card)] = word | mask if level == "1" else word & ~mask
        elif len(words) == 4 and words[0] == "fault":
            active = self.faults.setdefault(int(words[1]), set())
            if words[3] == "on":
                active.add(words[2])
            else:
                active.discard(words[2])


class Host:
    """A running ``kavro-board-host``: ``cards`` simulated cards, or those a scenario file
    names, on free ports of 127.0.0.1.

    It starts when made and stops with :meth:`stop`, at the end of a ``with`` block, when
    collected, and when the interpreter exits; the host also stops by itself when this
    process goes away, since its standard input then ends. One reader thread takes both of
    its output streams in the order they became readable, so a refusal on standard error is
    tied to the control line that caused it.

    ``program`` names the host program (see :func:`find_program`); ``args`` are further
    options, such as ``["--vcd", "lines.vcd"]`` (not ``--verbose``, whose log on standard
    error would read as refusals)."""

    def __init__(self, cards: Optional[int] = None, scenario: Optional[PathLike] = None, *,
                 program: Optional[PathLike] = None, args: Sequence[str] = (),
                 start_timeout: float = 10.0, env: Optional[Dict[str, str]] = None) -> None:
        if cards is not None and scenario is not None:
            raise ValueError("a host takes a card count or a scenario, not both")
        command = [find_program(program), "--address", "127.0.0.1", "--port", "0",
                   "--consecutive-ports", "--no-udp"]
        if scenario is not None:
            command += ["--scenario", str(scenario)]
        else:
            command += ["--cards", str(1 if cards is None else cards)]
        command += list(args)
        self.command = command
        self._io = _Output()
        self._command_lock = threading.Lock()
        self.cards: List[HostCard] = []
        self._proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=env, start_new_session=True)
        self._finalizer = weakref.finalize(self, _stop_process, self._proc)
        assert self._proc.stdout is not None and self._proc.stderr is not None
        self._reader = threading.Thread(target=self._io.read, name="kavro-board-host reader",
                                        args=(self._proc.stdout, self._proc.stderr), daemon=True)
        self._reader.start()
        try:
            self._start(start_timeout)
        except BaseException:
            self.stop()
            raise

    # -- start and stop --------------------------------------------------------------------

    def _start(self, timeout: float) -> None:
        # The host reads its input only once every card listens and it has said where; the
        # answer to the first line therefore comes after every "listening" line.
        try:
            self._barrier(timeout, 0)
        except HostError:
            try:
                self._proc.wait(1)
            except subprocess.TimeoutExpired:
                pass
            self._reader.join(1)
            raise HostError("%s did not start (exit code %s): %s"
                            % (PROGRAM, self._proc.poll(), self.errors().strip()
                               or "no message")) from None
        listening = [m.group(1) for m in map(re.compile(r"^listening (\S+)$").match,
                                             self.lines()) if m]
        self.cards = [HostCard(i, a) for i, a in enumerate(listening)]
        if not self.cards:
            raise HostError("%s listed no cards: %s" % (PROGRAM, self.lines()))

    @property
    def pid(self) -> int:
        """The host's process id."""
        return self._proc.pid

    @property
    def running(self) -> bool:
        """True while the host process runs."""
        return self._proc.poll() is None

    def stop(self) -> None:
        """Stops the host and waits for it; stopping twice does nothing."""
        self._finalizer()
        self._reader.join(_STOP_WAIT)

    def __enter__(self) -> "Host":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # -- reading -----------------------------------------------------------------------------

    def lines(self, since: int = 0) -> List[str]:
        """The host's standard output so far (of the last 100,000 lines), from line ``since``
        on (a :meth:`mark`)."""
        with self._io.cond:
            return self._io.since(since)

    def errors(self) -> str:
        """The host's standard error so far."""
        with self._io.cond:
            return "\n".join(self._io.err)

    def mark(self) -> int:
        """Where the lines from now on begin, for :meth:`wait_line`: after every line the host
        had to print for what happened so far (it answers a control line first)."""
        self.send("stats 0")
        with self._io.cond:
            return self._io.out_count

    def wait_line(self, pattern: str, timeout: float = 5.0, since: int = 0) -> "re.Match[str]":
        """The first line of standard output matching a regular expression (searched), from
        line ``since`` on (a :meth:`mark`); raises ``TimeoutError`` when none comes in
        time."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        io = self._io
        with io.cond:
            checked = since
            while True:
                for line in io.since(checked):
                    m = rx.search(line)
                    if m:
                        return m
                checked = io.out_count
                left = deadline - time.monotonic()
                if left <= 0 or io.eof:
                    raise TimeoutError("no line like %r from %s within %.3g s"
                                       % (pattern, PROGRAM, timeout))
                io.cond.wait(left)

    # -- control lines -----------------------------------------------------------------------

    def _barrier(self, timeout: float, start: int, skip: int = 0) -> int:
        """Sends ``stats 0`` and waits for its answer, the first ``stats 0`` line from line
        ``start`` on after ``skip`` others: every line sent before has been carried out then,
        and what the host said about them has been read. Returns the count of standard
        output lines before that answer."""
        self._write("stats 0\n")
        deadline = time.monotonic() + timeout
        io = self._io
        with io.cond:
            while True:
                seen = 0
                for i, line in enumerate(io.since(start)):
                    if line.startswith("stats 0 "):
                        if seen == skip:
                            return max(start, io.out_count - len(io.out)) + i
                        seen += 1
                if io.eof:
                    raise HostError("%s stopped (exit code %s): %s"
                                    % (PROGRAM, self._proc.poll(), "\n".join(io.err[-5:])))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise HostError("%s did not answer within %.3g s" % (PROGRAM, timeout))
                io.cond.wait(left)

    def _write(self, text: str) -> None:
        stdin = self._proc.stdin
        if stdin is None or self._proc.poll() is not None:
            raise HostError("%s is not running (exit code %s)" % (PROGRAM, self._proc.poll()))
        try:
            stdin.write(text.encode())
            stdin.flush()
        except (BrokenPipeError, ValueError) as e:
            raise HostError("%s is not running: %s" % (PROGRAM, e)) from None

    def send(self, line: str, timeout: float = 5.0) -> List[str]:
        """Sends one control line and waits until the host has carried it out. Returns the
        lines the host printed meanwhile (those of other cards' outputs included); raises
        :class:`HostCommandError` with the host's message when it refused the line."""
        if "\n" in line:
            raise ValueError("one control line at a time: %r" % line)
        words = line.split()
        # A stats line for card 0 (or every card) answers before the barrier's own.
        skip = 1 if words in (["stats"], ["stats", "0"]) else 0
        io = self._io
        with self._command_lock:
            with io.cond:
                errors_before = len(io.err)
                start = io.out_count
            self._write(line + "\n")
            end = self._barrier(timeout, start, skip)
            with io.cond:
                said = [e for e in io.err[errors_before:] if e.strip()]
                printed = io.since(start, end)
        # Notes the host makes by itself (a card waiting for its port) are not about the line.
        said = [e for e in said if "waiting for the port" not in e]
        if said:
            raise HostCommandError(line, "\n".join(said))
        return printed

    def set_input(self, card: int, bit: int, level: bool) -> None:
        """Sets an input of a card; this ends what drove it (a square wave, a wire, ...)."""
        self.send("in %d %d %d" % (card, bit, 1 if level else 0))

    def square(self, card: int, bit: int, period_ms: int, duty: float = 0.5) -> None:
        """Drives an input with a square wave from now."""
        self.send("square %d %d %d %s" % (card, bit, period_ms, duty))

    def sequence(self, card: int, bit: int, steps: Sequence[Sequence[int]],
                 repeat: bool = False) -> None:
        """Drives an input with levels at times from now: ``[(0, 1), (300, 0)]``."""
        text = ",".join("%d:%d" % (ms, level) for ms, level in steps)
        self.send("sequence %d %d %s%s" % (card, bit, text, " repeat" if repeat else ""))

    def release(self, card: int, bit: int) -> None:
        """Nothing drives the input any more; it keeps its level."""
        self.send("release %d %d" % (card, bit))

    def wire(self, card: int, output: int, input: int, *, to_card: Optional[int] = None,
             delay_ms: int = 0) -> None:
        """Makes an input (of ``to_card``, or the same card) follow an output of ``card``
        after ``delay_ms``."""
        to = card if to_card is None else to_card
        self.send("wire %d out %d %d in %d %d" % (card, output, to, input, delay_ms))

    def fault(self, card: int, kind: str, *args: object) -> None:
        """Starts a fault: ``fault(0, "silent", 3000)``, ``fault(0, "corrupt", 20)``,
        ``fault(0, "drop")``. The host prints ``fault CARD NAME on`` as it begins (see
        :meth:`faults`)."""
        self.send(" ".join(["fault", str(card), kind] + [str(a) for a in args]))

    def fault_off(self, card: int) -> None:
        """Ends every fault of a card."""
        self.send("fault %d off" % card)

    def faults(self, card: int) -> Set[str]:
        """The faults of a card that are on, from the host's ``fault`` lines."""
        with self._io.cond:
            return set(self._io.faults.get(card, set()))

    def stats(self, card: int) -> Dict[str, int]:
        """A card's figures from the host's ``stats`` line: ``received`` (bytes), ``frames``,
        ``intake-max`` (bytes), ``clients``, then what went over its link from every client
        it had: ``frames-in``, ``frames-out``, ``bad``, ``skipped``, ``held-back``,
        ``corrupt``, ``duplicate``, ``delayed``, ``silent``, ``drops``, ``dead``,
        ``restarts``."""
        for line in self.send("stats %d" % card):
            words = line.split()
            if words[:2] == ["stats", str(card)]:
                return {k: int(v) for k, v in zip(words[2::2], words[3::2])}
        raise HostError("%s printed no stats line for card %d" % (PROGRAM, card))

    def client_stats(self, card: int) -> List[Dict[str, Union[int, str]]]:
        """Each connected client's figures from the host's ``stats-client`` lines, in the
        order the clients came: ``client`` (its number), ``peer`` (address:port),
        ``received`` (bytes), ``frames-in``, ``frames-out``, ``bad``, ``skipped``,
        ``held-back``, ``corrupt``, ``duplicate``, ``delayed``."""
        clients: List[Dict[str, Union[int, str]]] = []
        printed = self.send("stats %d" % card)
        # The lines right after this line's own card line; an earlier round's may come before.
        own = [i for i, line in enumerate(printed) if line.split()[:2] == ["stats", str(card)]]
        if not own:
            raise HostError("%s printed no stats line for card %d" % (PROGRAM, card))
        for line in printed[own[-1] + 1:]:
            words = line.split()
            if words[:2] != ["stats-client", str(card)]:
                break
            one: Dict[str, Union[int, str]] = {"client": int(words[2])}
            for k, v in zip(words[3::2], words[4::2]):
                one[k] = v if k == "peer" else int(v)
            clients.append(one)
        return clients

    # -- outputs ---------------------------------------------------------------------------

    def outputs(self, card: int) -> int:
        """A card's output word as the host's ``out`` lines have shown it so far (bit n is
        output n)."""
        with self._io.cond:
            return self._io.outputs.get(card, 0)

    def wait_output(self, card: int, bit: int, level: bool, timeout: float = 5.0) -> None:
        """Waits until the host has shown an output of a card at a level; raises
        ``TimeoutError`` when it does not within ``timeout`` seconds."""
        want = bool(level)
        deadline = time.monotonic() + timeout
        io = self._io
        with io.cond:
            while bool(io.outputs.get(card, 0) >> bit & 1) != want:
                left = deadline - time.monotonic()
                if left <= 0 or io.eof:
                    raise TimeoutError("output %d of card %d did not go %d within %.3g s"
                                       % (bit, card, want, timeout))
                io.cond.wait(left)
