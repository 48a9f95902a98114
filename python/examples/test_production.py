"""A production test of a KAVRO card on a loopback fixture (every output wired to the input of
the same number).

Against the simulated fixture:

    python3 -m pytest -p kavro.pytest_plugin examples/test_production.py

Against a card on the bench (or any card at an address):

    python3 -m pytest -p kavro.pytest_plugin examples/test_production.py --kavro-net 10.0.0.7

The last test breaks a wire on purpose through the simulator, so it is skipped on a real card.
"""

import pytest

pytestmark = pytest.mark.kavro_scenario("wired.yaml")

TIMEOUT = 1.0  # seconds an input may take to follow its output


def test_identity(kavro_card):
    info = kavro_card.info
    assert (info.name, info.inputs, info.outputs) == ("32In32Out", 32, 32)
    assert info.firmware >= 12, "pulse generators need firmware 12"


def test_every_output_reaches_its_input(kavro_card):
    for bit in range(kavro_card.info.outputs):
        kavro_card.write(bit, True)
        kavro_card.wait_input(bit, True, TIMEOUT)
        kavro_card.write(bit, False)
        kavro_card.wait_input(bit, False, TIMEOUT)
    assert kavro_card.inputs() == kavro_card.outputs() == 0


def test_pulse_train_counts_on_input(kavro_card):
    with kavro_card.events() as changes:
        kavro_card.pulse(2, count=5, on_ms=20, off_ms=20)
        rising = 0
        while rising < 5:
            change = changes.get(timeout=TIMEOUT)
            if (change.kind, change.bit, change.level) == ("input", 2, True):
                rising += 1
    kavro_card.wait_input(2, False, TIMEOUT)


def test_a_broken_wire_is_caught(kavro_host, kavro_card):
    kavro_host.set_input(0, 6, False)  # input 6 no longer follows output 6
    kavro_card.write(6, True)
    with pytest.raises(TimeoutError):
        kavro_card.wait_input(6, True, 0.2)
