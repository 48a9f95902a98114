"""One open KAVRO card over a board library (network, serial port or PCIe), through ctypes."""

from __future__ import annotations

import atexit
import collections
import ctypes
import queue
import threading
import time
import weakref
from typing import Any, Deque, Dict, Iterator, List, NamedTuple, Optional, Tuple

from . import _library
from ._library import KAV_IO_CALLBACK, BoardLibrary, LinkStatsStruct, PathLike
from .cardtypes import CardInfo, card_info
from .errors import (ERR_BITNO, ERR_DELAYOFF, ERR_IN_USE, ERR_NOT_OPEN, ERR_NOT_READY,
                     ERR_UNSUPPORTED, EventsLost, KavroError)

DEFAULT_PORT = 8088
"""The board link's TCP port, taken when an address names none."""

DEFAULT_MAX_PENDING = 100_000
"""Change reports a stream holds for a consumer that has not read them (about 10 MB)."""

GROUP = 32
"""Channels per group: bit numbers count across groups, group * 32 + bit."""

# Delayed switch-off time bases in tenths of a second, and the library's codes for them.
_TIME_BASES = {1: 18, 5: 19, 10: 20}


class Change(NamedTuple):
    """One input or output that changed, as the card reported it."""

    kind: str
    """``"input"`` or ``"output"``."""
    bit: int
    """The channel, counted across groups (group * 32 + bit)."""
    level: bool
    """The new level."""
    frame: int
    """The card's frame number of the report that showed the change (1 to 255, 0 after a
    restart)."""
    time: float
    """``time.monotonic()`` when the library delivered the report."""


# A change report as the callback queues it: group, inputs, outputs, inputs before, outputs
# before, frame number, time.
_Report = Tuple[int, int, int, int, int, int, float]
_OVERFLOW = object()
_CLOSED = object()


def _bits(word: int) -> Iterator[int]:
    while word:
        low = word & -word
        yield low.bit_length() - 1
        word ^= low


class EventStream:
    """The changes of one card from the moment the stream was made, in the order the library
    reported them: an iterator of :class:`Change`.

    The library calls its callback on its own I/O thread (one thread for all cards of the
    library, the one that also delivers the answers to writes), and only while the card has
    a stream open. The callback only appends the report to each open stream's queue
    (``queue.SimpleQueue``, which never waits) and returns: a slow consumer, or none at all,
    never holds it up. The only wait on that thread is for Python's interpreter lock, which a
    thread running Python code hands over within ``sys.getswitchinterval()`` (5 ms by
    default). Taking that lock for every report costs confirmed writes made meanwhile about a
    third of their rate; close streams that are no longer read.

    Queue policy: at most ``max_pending`` change reports (a report carries every channel
    that changed at once) wait for the consumer. A consumer that falls further behind loses
    the stream rather than memory or order: the reports queued up to then are delivered,
    then :class:`kavro.EventsLost` is raised with the number dropped; nothing is dropped
    silently. Open a new stream to go on.

    Iteration blocks for the next change; with ``timeout`` it ends when none comes within
    that many seconds, and it ends when the stream or the card is closed. :meth:`get` waits
    for one change and raises ``TimeoutError`` instead. A stream is a context manager;
    closing it (or the card) stops its queue."""

    def __init__(self, card: "Card", timeout: Optional[float], max_pending: int) -> None:
        if max_pending < 1:
            raise ValueError("max_pending must be at least 1, not %r" % (max_pending,))
        # The card stays open while a stream of it is held, even when nothing else holds it.
        self._card = card
        self._queue: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self._ready: Deque[Change] = collections.deque()
        self._limit = max_pending
        self._timeout = timeout
        self._overflowed = False
        self._lost = 0
        self._ended = False
        self._closed = False

    # On the library's I/O thread.
    def _push(self, report: _Report) -> None:
        if self._overflowed:
            self._lost += 1
        elif self._queue.qsize() >= self._limit:
            self._overflowed = True
            self._lost += 1
            self._queue.put(_OVERFLOW)
        else:
            self._queue.put(report)

    def _end(self) -> None:
        self._queue.put(_CLOSED)

    @property
    def lost(self) -> int:
        """Change reports dropped because the consumer fell ``max_pending`` behind."""
        return self._lost

    @property
    def pending(self) -> int:
        """Change reports waiting to be read (approximate while the card reports)."""
        return self._queue.qsize()

    def get(self, timeout: Optional[float] = None) -> Change:
        """The next change. Raises ``TimeoutError`` when none comes within ``timeout``
        seconds (None: waits for ever), :class:`kavro.EventsLost` after an overflow, and
        :class:`kavro.KavroError` (code 4) once the stream or its card is closed and every
        queued change has been read."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._ready:
            if self._ended:
                raise KavroError(ERR_NOT_OPEN, "read a change", "the change stream is closed")
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                item = self._queue.get(timeout=left)
            except queue.Empty:
                raise TimeoutError("no change within %.3g s" % timeout) from None
            if item is _CLOSED:
                self._ended = True
            elif item is _OVERFLOW:
                self._ended = True
                self._detach()
                raise EventsLost(self._lost, self._limit)
            else:
                self._expand(item)
        return self._ready.popleft()

    def _expand(self, report: _Report) -> None:
        group, ins, outs, ins_last, outs_last, frame, at = report
        base = group * GROUP
        for b in _bits(ins ^ ins_last):
            self._ready.append(Change("input", base + b, bool(ins >> b & 1), frame, at))
        for b in _bits(outs ^ outs_last):
            self._ready.append(Change("output", base + b, bool(outs >> b & 1), frame, at))

    def __iter__(self) -> "EventStream":
        return self

    def __next__(self) -> Change:
        try:
            return self.get(self._timeout)
        except TimeoutError:
            raise StopIteration from None
        except KavroError as e:
            if e.code == ERR_NOT_OPEN:
                raise StopIteration from None
            raise

    def _detach(self) -> None:
        self._card._unsubscribe(self)

    def close(self) -> None:
        """Stops queueing changes; those already queued can still be read."""
        if not self._closed:
            self._closed = True
            self._detach()
            self._end()

    def __enter__(self) -> "EventStream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class _Listeners:
    """What the callback reaches: the open streams and its own counts. It holds no reference
    to the card, so that a card nobody holds any more is closed by its finalizer."""

    def __init__(self) -> None:
        self.streams: Tuple[EventStream, ...] = ()
        self.calls = 0
        self.longest = 0.0
        self.lock = threading.Lock()


def _make_callback(listeners: _Listeners) -> Any:
    monotonic = time.monotonic

    def on_change(context: Any, comno: int, group: int, ins: int, outs: int, ins_last: int,
                  outs_last: int, frame: int) -> None:
        start = monotonic()
        report = (group, ins, outs, ins_last, outs_last, frame, start)
        for stream in listeners.streams:
            stream._push(report)
        took = monotonic() - start
        listeners.calls += 1
        if took > listeners.longest:
            listeners.longest = took

    return KAV_IO_CALLBACK(on_change)


def _release(lib: BoardLibrary, comno: int, callback: Any, listeners: _Listeners) -> None:
    """Closes a card's slot: the callback goes first (the library waits for a call that is
    running), then the card. The ctypes callback object is an argument here so that it lives
    exactly as long as the card is open."""
    lib.dll.iolb_board_setcallback(comno, KAV_IO_CALLBACK(), None)
    lib.dll.iolb_board_close(comno)
    lib.free_slot(comno)
    with listeners.lock:
        streams, listeners.streams = listeners.streams, ()
    for s in streams:
        s._end()


_open_cards: "weakref.WeakSet[Card]" = weakref.WeakSet()


@atexit.register
def _close_all() -> None:
    # The libraries' threads must not call into an interpreter that is going away.
    for card in list(_open_cards):
        card.close()


class Card:
    """One open card of a board library.

    Open one with :func:`kavro.open_net`, :func:`kavro.open_com` or :func:`kavro.open_pcie`.
    The library's card number (comno 0 to 15) is chosen here; a seventeenth card open at once
    through the same library raises :class:`kavro.KavroError` with code 1.

    Every call that does not succeed raises :class:`kavro.KavroError` with the library's result
    code; a bit outside the card's channels raises code 16 (17 for a pulse generator above
    output 7, from the library) and reads while the link is down raise code 21, since the
    words would only be the last known. A card is a context manager and closes on exit; it is
    also closed when collected and when the interpreter exits."""

    def __init__(self, library_name: str, port: str, *, description: str,
                 library: Optional[PathLike] = None, card_number: Optional[int] = None) -> None:
        self._closed = True
        lib = _library.load(library_name, library)
        comno = self._open_slot(lib, port, description, card_number)
        self._lib = lib
        self._comno = comno
        self._port = port
        self._description = description
        self._listeners = _Listeners()
        self._callback = _make_callback(self._listeners)
        self._finalizer = weakref.finalize(self, _release, lib, comno, self._callback,
                                           self._listeners)
        self._closed = False
        _open_cards.add(self)
        self._write_outbit = lib.dll.iolb_write_outbit
        try:
            self._info = self._board_info()
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _open_slot(lib: BoardLibrary, port: str, description: str,
                   card_number: Optional[int]) -> int:
        foreign: List[int] = []
        while True:
            comno = lib.take_slot(card_number, foreign)
            if comno < 0:
                raise KavroError(ERR_IN_USE, "open %s" % description,
                                 "card %d is open already" % card_number)
            rc = lib.dll.iolb_board_open(port.encode(), comno)
            if rc == 0:
                return comno
            lib.free_slot(comno)
            # A number held by another user of the library in this process: take the next.
            if rc == ERR_IN_USE and card_number is None:
                foreign.append(comno)
                continue
            raise KavroError(rc, "open %s" % description)

    # -- state -----------------------------------------------------------------------------

    def close(self) -> None:
        """Closes the card; its open change streams end. Closing twice does nothing."""
        if not self._closed:
            self._closed = True
            _open_cards.discard(self)
            self._finalizer()

    def __enter__(self) -> "Card":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return "<kavro.Card %s, %s>" % (self._description, state)

    @property
    def closed(self) -> bool:
        """True once the card is closed."""
        return self._closed

    @property
    def port(self) -> str:
        """The port text the library opened: ``"127.0.0.1:8088"``, ``"/dev/ttyUSB0"``,
        ``"PCIE"``."""
        return self._port

    @property
    def library_path(self) -> str:
        """The board library file this card was opened through."""
        return self._lib.path

    def _check_open(self, what: str) -> None:
        if self._closed:
            raise KavroError(ERR_NOT_OPEN, what, "%s is closed" % self._description)

    def _board_info(self) -> CardInfo:
        firmware = ctypes.c_ubyte()
        type_code = ctypes.c_ubyte()
        rc = self._lib.dll.iolb_board_getboardinfo(self._comno, ctypes.byref(firmware),
                                                   ctypes.byref(type_code))
        if rc:
            raise KavroError(rc, "read the board information of %s" % self._description)
        return card_info(type_code.value, firmware.value)

    @property
    def info(self) -> CardInfo:
        """The card's type code and name, firmware version and channel counts. Raises code 21
        while the link is down."""
        self._check_open("read the board information")
        return self._board_info()

    @property
    def connected(self) -> bool:
        """True while the link is up (the card's frames keep coming); False once closed."""
        return not self._closed and bool(self._lib.dll.iolb_board_isconnected(self._comno))

    @property
    def frame(self) -> int:
        """The frame number of the card's last report (1 to 255, 0 after a restart)."""
        self._check_open("read the frame number")
        n = ctypes.c_ubyte()
        rc = self._lib.dll.iolb_board_getcurframeno(self._comno, ctypes.byref(n))
        if rc:
            raise KavroError(rc, "read the frame number")
        return n.value

    def link_stats(self) -> Dict[str, Any]:
        """The link's counters since the card was opened or last reset, by the board library's
        field names (``commands_sent``, ``frames_received``, ``bad_checksums``,
        ``answer_timeouts``, ``reconnects``, ``round_trip_p99_us``, ...; the histogram as a
        list). Raises code 25 with a library too old to count."""
        self._check_open("read the link's counters")
        self._check_link_stats("read the link's counters")
        s = LinkStatsStruct()
        s.size = ctypes.sizeof(s)
        rc = self._lib.dll.iolb_board_getlinkstats(self._comno, ctypes.byref(s))
        if rc:
            raise KavroError(rc, "read the link's counters")
        stats: Dict[str, Any] = {}
        for name, _ in LinkStatsStruct._fields_[1:]:
            value = getattr(s, name)
            stats[name] = list(value) if name == "round_trip_histogram" else int(value)
        stats["connected"] = bool(stats["connected"])
        return stats

    def reset_link_stats(self) -> None:
        """Starts the link's counters again from zero."""
        self._check_open("reset the link's counters")
        self._check_link_stats("reset the link's counters")
        rc = self._lib.dll.iolb_board_resetlinkstats(self._comno)
        if rc:
            raise KavroError(rc, "reset the link's counters")

    def _check_link_stats(self, what: str) -> None:
        if not self._lib.has_link_stats:
            raise KavroError(ERR_UNSUPPORTED, what, "the board library %s has no link counters: "
                             "it is older than this package" % self._lib.path)

    @property
    def callback_stats(self) -> Tuple[int, float]:
        """How often the library's callback ran for this card, and the longest time one call
        took inside Python (seconds)."""
        return self._listeners.calls, self._listeners.longest

    # -- checks ----------------------------------------------------------------------------

    def _check_bit(self, bit: int, count: int, kind: str, what: str) -> None:
        self._check_open(what)
        if not isinstance(bit, int) or not 0 <= bit < count:
            raise KavroError(ERR_BITNO, what, "the card has %d %ss, 0 to %d"
                             % (count, kind, count - 1))

    def _check_group(self, group: int, count: int, kind: str, what: str) -> None:
        self._check_open(what)
        groups = (count + GROUP - 1) // GROUP
        if not isinstance(group, int) or not 0 <= group < groups:
            raise KavroError(ERR_BITNO, what, "the card has %d %ss, group%s 0%s"
                             % (count, kind, "s" if groups > 1 else "",
                                " to %d" % (groups - 1) if groups > 1 else ""))

    def _check_link(self, what: str) -> None:
        if not self._lib.dll.iolb_board_isconnected(self._comno):
            raise KavroError(ERR_NOT_READY, what, "the link is down; the words are the last known")

    # -- inputs and outputs ----------------------------------------------------------------

    def write(self, bit: int, level: bool) -> None:
        """Switches an output and returns once the card's answer shows it at that level."""
        if self._closed or not isinstance(bit, int) or not 0 <= bit < self._info.outputs:
            self._check_bit(bit, self._info.outputs, "output", "write output %r" % (bit,))
        rc = self._write_outbit(self._comno, bit, 1 if level else 0)
        if rc:
            raise KavroError(rc, "write output %d to %d" % (bit, 1 if level else 0))

    def output(self, bit: int) -> bool:
        """An output's level as the card last reported it."""
        what = "read output %r" % (bit,)
        self._check_bit(bit, self._info.outputs, "output", what)
        self._check_link(what)
        return bool(self._lib.dll.iolb_read_outbit(self._comno, bit))

    def input(self, bit: int) -> bool:
        """An input's level as the card last reported it."""
        what = "read input %r" % (bit,)
        self._check_bit(bit, self._info.inputs, "input", what)
        self._check_link(what)
        word = self._lib.dll.iolb_read_inport(self._comno, bit // GROUP)
        return bool(word >> (bit % GROUP) & 1)

    def inputs(self, group: int = 0) -> int:
        """A group's input word (bit n is input group * 32 + n)."""
        what = "read the inputs of group %r" % (group,)
        self._check_group(group, self._info.inputs, "input", what)
        self._check_link(what)
        return int(self._lib.dll.iolb_read_inport(self._comno, group))

    def outputs(self, group: int = 0) -> int:
        """A group's output word (bit n is output group * 32 + n)."""
        what = "read the outputs of group %r" % (group,)
        self._check_group(group, self._info.outputs, "output", what)
        self._check_link(what)
        return int(self._lib.dll.iolb_read_outport(self._comno, group))

    def write_word(self, group: int, word: int) -> None:
        """Sets a group's outputs to a word: the outputs that differ are switched one by one,
        lowest first, each confirmed. The first that fails raises, and the later ones are not
        written."""
        what = "write the outputs of group %r" % (group,)
        self._check_group(group, self._info.outputs, "output", what)
        if not isinstance(word, int) or not 0 <= word <= 0xFFFFFFFF:
            raise ValueError("a group's word is 32 bits, not %r" % (word,))
        here = min(GROUP, self._info.outputs - group * GROUP)
        if word >> here:
            raise KavroError(ERR_BITNO, "%s to %08x" % (what, word),
                             "the group has %d outputs" % here)
        before = self.outputs(group)
        for b in _bits(before ^ word):
            self.write(group * GROUP + b, bool(word >> b & 1))

    # -- pulse generators and delayed switch-off -------------------------------------------

    def pulse(self, bit: int, count: int, on_ms: int, off_ms: int, lead_ms: int = 0,
              negative: bool = False) -> None:
        """Starts the pulse generator of an output (0 to 7): ``count`` pulses of ``on_ms``
        at the active level and ``off_ms`` at the other, after ``lead_ms``. Pulses are on
        (positive) unless ``negative``. A count of 65535 runs until :meth:`stop_pulse`.
        Returns once the card has taken it; :meth:`pulser_busy` tells when it is done."""
        what = "pulse output %r" % (bit,)
        self._check_bit(bit, self._info.outputs, "output", what)
        for name, value, low in (("count", count, 1), ("on_ms", on_ms, 0), ("off_ms", off_ms, 0),
                                 ("lead_ms", lead_ms, 0)):
            if not isinstance(value, int) or not low <= value <= 0xFFFF:
                raise ValueError("%s must be %d to 65535, not %r" % (name, low, value))
        rc = self._lib.dll.iolb_board_pulser_pulse(self._comno, bit, 0 if negative else 1, count,
                                                   on_ms, off_ms, lead_ms)
        if rc:
            raise KavroError(rc, what)

    def pulser_busy(self, bit: int) -> bool:
        """True while the pulse generator of an output runs."""
        what = "ask the pulse generator of output %r" % (bit,)
        self._check_bit(bit, self._info.outputs, "output", what)
        busy = ctypes.c_ubyte()
        rc = self._lib.dll.iolb_board_pulser_isbusy(self._comno, bit, ctypes.byref(busy))
        if rc:
            raise KavroError(rc, what)
        return bool(busy.value)

    def stop_pulse(self, bit: int) -> None:
        """Stops the pulse generator of an output."""
        what = "stop the pulse generator of output %r" % (bit,)
        self._check_bit(bit, self._info.outputs, "output", what)
        rc = self._lib.dll.iolb_board_pulser_terminate(self._comno, bit)
        if rc:
            raise KavroError(rc, what)

    def delay_off(self, base_s: float, multiple: int) -> None:
        """Switches output 0 on; the card switches it off by itself after ``multiple`` (1 to
        9) times ``base_s`` (0.1, 0.5 or 1 second)."""
        what = "delayed switch-off after %r x %r s" % (multiple, base_s)
        self._check_open(what)
        tenths = round(base_s * 10) if isinstance(base_s, (int, float)) else None
        code = _TIME_BASES.get(tenths) if tenths is not None and tenths == base_s * 10 else None
        if code is None:
            raise KavroError(ERR_DELAYOFF, what, "the time base is 0.1, 0.5 or 1 s")
        if not isinstance(multiple, int):
            raise KavroError(ERR_DELAYOFF, what, "the multiple is a whole number, 1 to 9")
        rc = self._lib.dll.iolb_write_delayOff(self._comno, code, multiple)
        if rc:
            raise KavroError(rc, what)

    # -- changes ---------------------------------------------------------------------------

    def events(self, timeout: Optional[float] = None,
               max_pending: int = DEFAULT_MAX_PENDING) -> EventStream:
        """A stream of the card's input and output changes from now on (see
        :class:`EventStream` for the thread the library reports on and the queue's policy).
        Iteration ends after ``timeout`` seconds without a change, when given."""
        self._check_open("watch the changes")
        stream = EventStream(self, timeout, max_pending)
        # The library calls back only while a stream is open: a callback that takes Python's
        # interpreter lock for every report slows confirmed writes down by about a third.
        with self._listeners.lock:
            self._listeners.streams = self._listeners.streams + (stream,)
            if len(self._listeners.streams) == 1:
                rc = self._lib.dll.iolb_board_setcallback(self._comno, self._callback, None)
                if rc:
                    self._listeners.streams = ()
                    raise KavroError(rc, "watch the changes of %s" % self._description)
        return stream

    def _unsubscribe(self, stream: EventStream) -> None:
        with self._listeners.lock:
            if self._closed or stream not in self._listeners.streams:
                return
            self._listeners.streams = tuple(s for s in self._listeners.streams
                                            if s is not stream)
            if not self._listeners.streams:
                # Returns once a call that is running is over.
                self._lib.dll.iolb_board_setcallback(self._comno, KAV_IO_CALLBACK(), None)

    def wait_input(self, bit: int, level: bool, timeout: float) -> Optional[Change]:
        """Waits until an input is at a level. Returns the change that brought it there, or
        None when it was at that level already; raises ``TimeoutError`` when it is not within
        ``timeout`` seconds."""
        what = "wait for input %r" % (bit,)
        self._check_bit(bit, self._info.inputs, "input", what)
        level = bool(level)
        deadline = time.monotonic() + timeout
        with self.events() as stream:
            if self.input(bit) == level:
                return None
            while True:
                try:
                    change = stream.get(max(0.0, deadline - time.monotonic()))
                except TimeoutError:
                    raise TimeoutError("input %d did not go %d within %.3g s"
                                       % (bit, level, timeout)) from None
                if change.kind == "input" and change.bit == bit and change.level == level:
                    return change


def _net_port(address: str) -> str:
    return address if ":" in address else "%s:%d" % (address, DEFAULT_PORT)


def open_net(address: str, *, library: Optional[PathLike] = None) -> Card:
    """Opens a network card at ``"ADDRESS[:PORT]"`` (a numeric IPv4 address; port 8088 when
    left out) through ``libKAVRO_Net``."""
    port = _net_port(address)
    return Card(_library.NET, port, description="the card at %s" % port, library=library)


def open_com(port: str, *, library: Optional[PathLike] = None) -> Card:
    """Opens a card on a serial port (``"/dev/ttyUSB0"``) through ``libKAVRO``."""
    return Card(_library.SERIAL, port, description="the card on %s" % port, library=library)


def open_pcie(number: int, *, library: Optional[PathLike] = None) -> Card:
    """Opens PCIe card ``number`` (0 to 15) through ``libKAVRO_PCIE``; the card's number is
    its card number in the library."""
    return Card(_library.PCIE, "PCIE", description="PCIe card %d" % number, library=library,
                card_number=number)
