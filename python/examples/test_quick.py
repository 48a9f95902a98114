import pytest

pytestmark = pytest.mark.kavro_scenario("wired.yaml")  # every output drives its input


def test_output_reaches_its_input(kavro_card):
    kavro_card.write(3, True)
    kavro_card.wait_input(3, True, timeout=1.0)
    assert kavro_card.inputs() == kavro_card.outputs() == 1 << 3


def test_a_stuck_input_shows(kavro_host, kavro_card):
    kavro_host.set_input(0, 4, True)  # the simulator's control: input 4 stuck on
    kavro_card.wait_input(4, True, timeout=1.0)
    assert not kavro_card.output(4)
