"""Result codes of the board libraries, their texts as the testers show them, and the
exceptions of this package."""

from __future__ import annotations

from typing import Dict, Optional

# Codes with a text of their own; the English texts of the testers' result messages.
RESULT_MESSAGES: Dict[int, str] = {
    0: "Success",
    1: "The value of comno exceeds the maximum number of boards 0<=comno<=15",
    2: "Failed to open board: The port does not exist or is already in use",
    4: "The board has not been opened, meaning the iolb_board_open function has not been called.",
    5: "The secondevery parameter in iolb_set_delayOff() is incorrect.",
    6: "The comno has already been used in iolb_board_open().",
    13: "Failed to create pulse generator",
    14: "Pulse generator not created",
    15: "Operation timeout",
    16: "bitno Error",
    17: "The number of pulse generators exceeds the maximum limit (8 units).",
    18: "Retrieve the ADC (by calling the function iolb_board_getadc) within the "
    "KAV_IO_CALLBACK function.",
    21: "Not ready",
    22: "Write Failure",
    23: "Read failure",
    24: "Write Timeout",
    25: "This feature is not supported.",
    26: "Unknown error",
}

# Codes whose magnitude is below this have the long form "Error Code(N):message", the others
# "Error Code(N)".
_LONG_FORM_LIMIT = 27

# The codes by the names of kavro_iolb.h.
OK = 0
ERR_COMNO = 1
ERR_OPEN = 2
ERR_NOT_OPEN = 4
ERR_DELAYOFF = 5
ERR_IN_USE = 6
ERR_PULSER_CREATE = 13
ERR_PULSER_NONE = 14
ERR_TIMEOUT = 15
ERR_BITNO = 16
ERR_PULSER_LIMIT = 17
ERR_ADC_IN_CALLBACK = 18
ERR_NOT_READY = 21
ERR_WRITE = 22
ERR_READ = 23
ERR_WRITE_TIMEOUT = 24
ERR_UNSUPPORTED = 25
ERR_UNKNOWN = 26


def result_text(code: int) -> str:
    """A result code as the testers show it: ``"Error Code(15):Operation timeout"``.

    Codes without a text of their own below 27 keep the colon (``"Error Code(3):"``); codes
    beyond that show the number alone (``"Error Code(99)"``). A negative code is judged by its
    magnitude in 32 bits, as the testers do."""
    magnitude = (-code if code < 0 else code) & 0xFFFFFFFF
    if magnitude < _LONG_FORM_LIMIT:
        return "Error Code(%d):%s" % (code, RESULT_MESSAGES.get(magnitude, ""))
    return "Error Code(%d)" % code


class KavroError(Exception):
    """A board library call that did not succeed.

    ``code`` is the library's result code (or the one the library would have given, for a
    bit outside the card that is caught before the call), ``text`` that code as the testers
    show it, and ``what`` the call it came from, such as ``"write output 3"``."""

    def __init__(self, code: int, what: str = "", detail: str = "") -> None:
        self.code: int = code
        self.text: str = result_text(code)
        self.what: str = what
        self.detail: str = detail
        message = self.text
        if what:
            message = "%s: %s" % (what, message)
        if detail:
            message = "%s (%s)" % (message, detail)
        super().__init__(message)


class EventsLost(Exception):
    """A change stream fell so far behind that the card's changes no longer fitted its queue.

    The changes queued before the overflow were all delivered, in order; ``count`` is the
    number of change reports dropped from the overflow until the stream stopped, which is
    when this was raised."""

    def __init__(self, count: int, limit: int) -> None:
        self.count: int = count
        self.limit: int = limit
        super().__init__(
            "the change stream fell %d reports behind and stopped; %d reports were dropped "
            "(open a new stream with Card.events(), or a larger max_pending)" % (limit, count))


class LibraryNotFound(FileNotFoundError):
    """No board library file was found; ``tried`` lists where it was looked for."""

    def __init__(self, name: str, tried: "list[str]", why: Optional[str] = None) -> None:
        self.tried = list(tried)
        text = "cannot load the board library %s; looked in: %s" % (name, ", ".join(tried))
        if why:
            text += " (%s)" % why
        text += ". Name it with library=PATH or set KAVRO_LIBRARY_DIR."
        super().__init__(text)
