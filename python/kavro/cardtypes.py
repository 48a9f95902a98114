"""What a card type code says: its name and channel counts, as the testers read it."""

from __future__ import annotations

from typing import Dict, NamedTuple, Optional, Tuple

CARD_TYPES: Dict[int, Tuple[str, int, int]] = {
    1: ("4In4Out", 4, 4),
    2: ("5In4Out", 5, 4),
    3: ("5In5Out", 5, 5),
    4: ("5In6Out", 5, 6),
    5: ("8In8Out", 8, 8),
    6: ("31In28Out", 31, 28),
    7: ("32In32Out", 32, 32),
    8: ("16In16Out", 16, 16),
    164: ("ADC4In6Out", 4, 6),
    241: ("32In28Out", 32, 28),
    248: ("5In4Out", 5, 4),
    254: ("32In32Out", 32, 32),
    255: ("I/O_MAXADC", 160, 160),
}

# A card of a type the table does not know is shown with one group of each, as the panel does.
UNKNOWN_COUNTS = (32, 32)


class CardInfo(NamedTuple):
    """A card's identity as the library reports it."""

    type: int
    """The card type code."""
    name: Optional[str]
    """The type's name, such as ``"32In32Out"``; None for a code the table does not know."""
    firmware: int
    """The firmware version."""
    inputs: int
    """Input channels."""
    outputs: int
    """Output channels."""


def card_info(type_code: int, firmware: int) -> CardInfo:
    """The CardInfo of a type code and firmware version."""
    name, inputs, outputs = CARD_TYPES.get(type_code, (None,) + UNKNOWN_COUNTS)
    return CardInfo(type_code, name, firmware, inputs, outputs)
