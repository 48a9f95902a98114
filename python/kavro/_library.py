"""Finding and loading the board libraries, their fourteen functions, and the card numbers
(comno 0 to 15) each library hands out."""

from __future__ import annotations

import ctypes
import os
import sysconfig
import threading
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Set, Tuple, Union

from .errors import ERR_COMNO, KavroError, LibraryNotFound

MAX_CARDS = 16
"""Cards one library keeps open at once: its card numbers 0 to 15."""

NET = "KAVRO_Net"
SERIAL = "KAVRO"
PCIE = "KAVRO_PCIE"

# void callback(void *context, unsigned short comno, unsigned short group,
#               unsigned int in, unsigned int out, unsigned int in_last,
#               unsigned int out_last, unsigned char framenum)
KAV_IO_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_ushort, ctypes.c_ushort,
                                   ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint,
                                   ctypes.c_ubyte)

_u16 = ctypes.c_ushort
_u8p = ctypes.POINTER(ctypes.c_ubyte)
_PROTOTYPES: Dict[str, Tuple[object, Sequence[object]]] = {
    "iolb_board_open": (ctypes.c_int, (ctypes.c_char_p, _u16)),
    "iolb_board_close": (ctypes.c_int, (_u16,)),
    "iolb_board_isconnected": (ctypes.c_int, (_u16,)),
    "iolb_board_getboardinfo": (ctypes.c_int, (_u16, _u8p, _u8p)),
    "iolb_board_getcurframeno": (ctypes.c_int, (_u16, _u8p)),
    "iolb_board_setcallback": (ctypes.c_int, (_u16, KAV_IO_CALLBACK, ctypes.c_void_p)),
    "iolb_read_inport": (ctypes.c_uint, (_u16, ctypes.c_int)),
    "iolb_read_outport": (ctypes.c_uint, (_u16, _u16)),
    "iolb_read_outbit": (ctypes.c_int, (_u16, ctypes.c_int)),
    "iolb_write_outbit": (ctypes.c_int, (_u16, ctypes.c_int, ctypes.c_int)),
    "iolb_write_delayOff": (ctypes.c_int, (_u16, ctypes.c_int, ctypes.c_int)),
    "iolb_board_pulser_isbusy": (ctypes.c_int, (_u16, _u16, _u8p)),
    "iolb_board_pulser_pulse": (ctypes.c_int, (_u16, _u16, ctypes.c_ubyte, _u16, _u16, _u16,
                                               _u16)),
    "iolb_board_pulser_terminate": (ctypes.c_int, (_u16, _u16)),
}

# Newer libraries count what crosses the link; an older one lacks these, and works without.
_OPTIONAL: Dict[str, Tuple[object, Sequence[object]]] = {
    "iolb_board_getlinkstats": (ctypes.c_int, (_u16, ctypes.c_void_p)),
    "iolb_board_resetlinkstats": (ctypes.c_int, (_u16,)),
}


class LinkStatsStruct(ctypes.Structure):
    """struct iolb_link_stats, as far as this package knows it; size says how far."""
    _fields_ = [
        ("size", ctypes.c_uint),
        ("connected", ctypes.c_uint),
        ("counting_ms", ctypes.c_ulonglong),
        ("connected_ms", ctypes.c_ulonglong),
        ("ms_since_last_frame", ctypes.c_longlong),
        ("commands_sent", ctypes.c_ulonglong),
        ("frames_received", ctypes.c_ulonglong),
        ("heartbeats", ctypes.c_ulonglong),
        ("bad_checksums", ctypes.c_ulonglong),
        ("bytes_skipped", ctypes.c_ulonglong),
        ("answer_timeouts", ctypes.c_ulonglong),
        ("writes_unconfirmed", ctypes.c_ulonglong),
        ("reconnects", ctypes.c_ulonglong),
        ("round_trips", ctypes.c_ulonglong),
        ("round_trip_window", ctypes.c_uint),
        ("round_trip_p50_us", ctypes.c_uint),
        ("round_trip_p99_us", ctypes.c_uint),
        ("round_trip_max_us", ctypes.c_uint),
        ("round_trip_histogram", ctypes.c_uint * 12),
    ]


PathLike = Union[str, "os.PathLike[str]"]


def file_name(name: str) -> str:
    """The file a board library is installed as: ``libKAVRO_Net.so.1``."""
    return "lib%s.so.1" % name


def source_tree() -> Path:
    """The folder this package's source tree sits in (the project's root when it runs from
    the source tree)."""
    return Path(__file__).resolve().parent.parent.parent


def build_dirs() -> List[Path]:
    """The build's output folders of the source tree, where a build puts programs and
    libraries."""
    root = source_tree()
    return [root / "build" / "bin", root / "build" / "lib"]


def system_dirs() -> List[Path]:
    """Where the Debian package puts the libraries: the multiarch folder, then /usr/lib."""
    dirs = []
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        dirs.append(Path("/usr/lib") / multiarch)
    dirs.append(Path("/usr/lib"))
    return dirs


def candidates(name: str, library: Optional[PathLike] = None) -> Tuple[List[str], bool]:
    """The files to try for a library, in order, and whether the last one is a bare name for
    the system's loader. A path named by the caller, or KAVRO_LIBRARY_DIR, is the only
    candidate: a file missing there is an error, not a reason to load another one."""
    file = file_name(name)
    if library is not None:
        p = Path(library)
        return [str(p / file if p.is_dir() else p)], False
    env = os.environ.get("KAVRO_LIBRARY_DIR")
    if env:
        return [str(Path(env) / file)], False
    files = [str(d / file) for d in build_dirs() + system_dirs()]
    return files + [file], True


class BoardLibrary:
    """One loaded board library: its functions, and the card numbers in use through it."""

    def __init__(self, name: str, path: str, dll: ctypes.CDLL) -> None:
        self.name = name
        self.path = path
        self.dll = dll
        missing = []
        for fn, (restype, argtypes) in _PROTOTYPES.items():
            try:
                f = getattr(dll, fn)
            except AttributeError:
                missing.append(fn)
                continue
            f.restype = restype
            f.argtypes = list(argtypes)
        if missing:
            raise LibraryNotFound(name, [path], "not a board library: %s missing"
                                  % ", ".join(missing))
        self.has_link_stats = True
        for fn, (restype, argtypes) in _OPTIONAL.items():
            f = getattr(dll, fn, None)
            if f is None:
                self.has_link_stats = False
                continue
            f.restype = restype
            f.argtypes = list(argtypes)
        self._lock = threading.Lock()
        self._used: Set[int] = set()

    def take_slot(self, wanted: Optional[int] = None, skip: Sequence[int] = ()) -> int:
        """Reserves a card number: wanted, or the lowest one free. Raises KavroError (code 1)
        when all sixteen are in use."""
        with self._lock:
            if wanted is not None:
                if not 0 <= wanted < MAX_CARDS:
                    raise KavroError(ERR_COMNO, "open card %d" % wanted,
                                     "card numbers run from 0 to %d" % (MAX_CARDS - 1))
                if wanted in self._used:
                    return -1
                self._used.add(wanted)
                return wanted
            for n in range(MAX_CARDS):
                if n not in self._used and n not in skip:
                    self._used.add(n)
                    return n
        raise KavroError(ERR_COMNO, "open a card through %s" % file_name(self.name),
                         "%d cards are open through it already, the most it holds; close one "
                         "first" % MAX_CARDS)

    def free_slot(self, n: int) -> None:
        with self._lock:
            self._used.discard(n)


_loaded: Dict[str, BoardLibrary] = {}
_load_lock = threading.Lock()


def load(name: str, library: Optional[PathLike] = None) -> BoardLibrary:
    """Loads a board library (once per file and process) and returns it.

    Looks for ``lib<name>.so.1``: at ``library`` when given (a file, or a folder holding it),
    else in KAVRO_LIBRARY_DIR when set, else in the build's ``build/bin`` and ``build/lib`` of
    the source tree, then in ``/usr/lib/<multiarch>`` and ``/usr/lib`` (the Debian package),
    and last wherever the system's loader looks (LD_LIBRARY_PATH, the loader's cache). A file
    that is found but does not load is an error with the loader's words."""
    files, last_is_bare = candidates(name, library)
    tried: List[str] = []
    with _load_lock:
        for i, f in enumerate(files):
            bare = last_is_bare and i == len(files) - 1
            if not bare and not os.path.exists(f):
                tried.append(f)
                continue
            key = os.path.realpath(f) if not bare else f
            if key in _loaded:
                return _loaded[key]
            try:
                dll = ctypes.CDLL(f)
            except OSError as e:
                # A file that is there but does not load is reported, not passed over for
                # another library further down the list.
                tried.append(f if not bare else "the system's loader (%s)" % f)
                raise LibraryNotFound(file_name(name), tried, str(e)) from None
            lib = BoardLibrary(name, f, dll)
            _loaded[key] = lib
            return lib
    raise LibraryNotFound(file_name(name), tried)
