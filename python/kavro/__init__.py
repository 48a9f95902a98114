"""KAVRO digital I/O cards from Python.

    import kavro

    with kavro.open_net("127.0.0.1:8088") as card:
        print(card.info)
        card.write(3, True)
        for change in card.events(timeout=1.0):
            print(change)

:func:`open_net`, :func:`open_com` and :func:`open_pcie` open a card through the network,
serial-port or PCIe board library (ctypes); :mod:`kavro.sim` runs simulated cards
(``kavro-board-host``); :mod:`kavro.pytest_plugin` gives tests their fixtures."""

from .card import DEFAULT_PORT, Card, Change, EventStream, open_com, open_net, open_pcie
from .cardtypes import CARD_TYPES, CardInfo
from .errors import RESULT_MESSAGES, EventsLost, KavroError, LibraryNotFound, result_text

__version__ = "6.25.301.1"

__all__ = [
    "CARD_TYPES", "DEFAULT_PORT", "RESULT_MESSAGES", "Card", "CardInfo", "Change", "EventStream",
    "EventsLost", "KavroError", "LibraryNotFound", "open_com", "open_net", "open_pcie",
    "result_text",
]
