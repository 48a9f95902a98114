"""Shared set-up of the package's tests: where the build's programs and libraries are, and
which tests cannot run in this process under a sanitizer build."""

import os
import sys
import time
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parent.parent
if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))

pytest_plugins = ["pytester", "kavro.pytest_plugin"]

ROOT = PYTHON_DIR.parent
EXAMPLES = PYTHON_DIR / "examples"
FIXTURES = Path(__file__).resolve().parent / "fixtures"

# The build folder CTest names, else the source tree's own; subprocesses inherit it.
BIN = Path(os.environ.get("KAVRO_BIN_DIR") or ROOT / "build" / "bin")
os.environ["KAVRO_BIN_DIR"] = str(BIN)
os.environ.setdefault("KAVRO_LIBRARY_DIR", str(BIN))
# The package from this source tree, also in pytester's subprocesses.
os.environ["PYTHONPATH"] = os.pathsep.join(
    [str(PYTHON_DIR)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

SANITIZE = os.environ.get("KAVRO_SANITIZE", "")


def library_skip_reason():
    """Why the board libraries cannot be loaded into this interpreter, or None."""
    if "thread" in SANITIZE:
        return ("the board libraries of a ThreadSanitizer build stay out of Python: its "
                "runtime would have to be preloaded into an interpreter built without it, "
                "whose accesses it cannot see; the ctypes tests run in the normal and "
                "address-sanitizer builds")
    if "address" in SANITIZE and "libasan" not in os.environ.get("LD_PRELOAD", ""):
        return ("the board libraries of an AddressSanitizer build need its runtime preloaded "
                "(LD_PRELOAD=libasan.so, as CTest does)")
    return None


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "library: loads a board library into this process (ctypes)")


def pytest_collection_modifyitems(config, items):
    reason = library_skip_reason()
    if reason is None:
        return
    for item in items:
        if "library" in item.keywords or "kavro_card" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.skip(reason=reason))


def process_gone(pid, within=5.0):
    """True once a process has ended (a zombie counts as ended) within the time."""
    deadline = time.monotonic() + within
    while True:
        try:
            state = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            return True
        if state == "Z":
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def host_children():
    """The kavro-board-host processes whose parent is this process."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        if name.startswith("kavro-board-hos") and int(fields[1]) == os.getpid() \
                and fields[0] != "Z":
            found.append(int(stat.parent.name))
    return found
