"""pytest fixtures for KAVRO cards: simulated ones from ``kavro-board-host``, or a real card.

Loaded by itself once the package is installed (the ``pytest11`` entry point), or with
``-p kavro.pytest_plugin`` from the source tree.

Fixtures:

``kavro_host``
    A running :class:`kavro.sim.Host` for the test: one card, the number of cards
    ``@pytest.mark.kavro_cards(4)`` asks for, or the scenario file
    ``@pytest.mark.kavro_scenario("fixture.yaml")`` names (relative to the test's file). It is
    stopped after the test, passed or failed.

``kavro_card``
    An open :class:`kavro.Card` on card 0 of ``kavro_host``; with ``--kavro-net ADDRESS`` the
    card at that address instead, and no host is started. Closed after the test.

With ``--kavro-net`` a test that uses ``kavro_host`` (it needs the simulator's control lines)
is skipped, saying so.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Iterator, Optional

import pytest

from . import open_net
from .card import Card
from .sim import Host

_SKIP_REAL = ("needs the simulator's control (kavro_host), but --kavro-net points the tests "
              "at a real card")


def pytest_addoption(parser: Any) -> None:
    group = parser.getgroup("kavro", "KAVRO cards")
    group.addoption("--kavro-net", metavar="ADDRESS", default=None,
                    help="run kavro_card tests against the network card at ADDRESS[:PORT] "
                         "instead of a simulated one; tests using kavro_host are skipped")
    group.addoption("--kavro-host-program", metavar="FILE", default=None,
                    help="the kavro-board-host to run (default: KAVRO_BIN_DIR, the source "
                         "tree's build, the path)")


def pytest_configure(config: Any) -> None:
    config.addinivalue_line(
        "markers", "kavro_scenario(path): the scenario file (YAML) kavro_host runs, relative "
                   "to the test's file")
    config.addinivalue_line(
        "markers", "kavro_cards(count): the number of simulated cards kavro_host runs")


def pytest_report_header(config: Any) -> str:
    net = config.getoption("kavro_net")
    if net:
        return "kavro: the card at %s (tests that need kavro_host are skipped)" % net
    return "kavro: simulated cards (kavro-board-host)"


def _marker_arg(request: Any, name: str) -> Optional[Any]:
    marker = request.node.get_closest_marker(name)
    if marker is None:
        return None
    if len(marker.args) != 1 or marker.kwargs:
        raise pytest.UsageError("@pytest.mark.%s takes one argument, not %r %r"
                                % (name, marker.args, marker.kwargs))
    return marker.args[0]


@pytest.fixture
def kavro_host(request: Any) -> Iterator[Host]:
    """A running kavro-board-host for this test (see the module's description)."""
    if request.config.getoption("kavro_net"):
        pytest.skip(_SKIP_REAL)
    scenario = _marker_arg(request, "kavro_scenario")
    cards = _marker_arg(request, "kavro_cards")
    if scenario is not None and cards is not None:
        raise pytest.UsageError("%s: kavro_scenario and kavro_cards do not go together"
                                % request.node.nodeid)
    if scenario is not None:
        test_file = Path(str(getattr(request.node, "path", None) or request.node.fspath))
        scenario = test_file.parent / scenario
        if not scenario.is_file():
            raise pytest.UsageError("%s: no scenario file %s" % (request.node.nodeid, scenario))
    with Host(cards=cards, scenario=scenario,
              program=request.config.getoption("kavro_host_program")) as host:
        yield host


@pytest.fixture
def kavro_card(request: Any) -> Iterator[Card]:
    """An open card: card 0 of kavro_host, or the card --kavro-net names."""
    address = request.config.getoption("kavro_net")
    if not address:
        address = request.getfixturevalue("kavro_host").cards[0].address
    with open_net(address) as card:
        yield card
