"""The pytest plugin through pytester: its fixtures, markers and --kavro-net, and the example
production test both ways."""

import shutil

import pytest

from conftest import EXAMPLES, ROOT, host_children, process_gone
from kavro.sim import Host

PLUGIN = ("-p", "kavro.pytest_plugin")


def test_markers_are_registered(pytester):
    pytester.makepyfile(test_m="""
        import pytest

        @pytest.mark.kavro_cards(2)
        def test_a():
            pass

        @pytest.mark.kavro_scenario("x.yaml")
        def test_b():
            pass
    """)
    result = pytester.runpytest(*PLUGIN, "--strict-markers", "-W", "error")
    result.assert_outcomes(passed=2)
    assert "kavro_scenario(path)" in pytester.runpytest(*PLUGIN, "--markers").stdout.str()


def test_host_fixture_follows_the_markers(pytester):
    pytester.makefile(".yaml", two="cards: 2\n")
    pytester.mkdir("sub")
    pytester.makefile(".yaml", **{"sub/three": "cards: 3\n"})
    pytester.makepyfile(test_h="""
        import pytest

        def test_default(kavro_host):
            assert len(kavro_host.cards) == 1

        @pytest.mark.kavro_cards(4)
        def test_count(kavro_host):
            assert len(kavro_host.cards) == 4

        @pytest.mark.kavro_scenario("two.yaml")
        def test_scenario(kavro_host):
            assert len(kavro_host.cards) == 2

        @pytest.mark.kavro_scenario("sub/three.yaml")
        def test_scenario_below(kavro_host):
            assert len(kavro_host.cards) == 3
    """)
    pytester.runpytest(*PLUGIN).assert_outcomes(passed=4)


@pytest.mark.library
def test_card_fixture_is_card_0_of_the_host(pytester):
    pytester.makepyfile(test_c="""
        import pytest

        @pytest.mark.kavro_cards(2)
        def test_card(kavro_host, kavro_card):
            assert kavro_card.port == kavro_host.cards[0].address
            kavro_card.write(5, True)
            kavro_host.wait_output(0, 5, True, timeout=2)
            assert kavro_host.outputs(1) == 0
    """)
    pytester.runpytest(*PLUGIN).assert_outcomes(passed=1)


@pytest.mark.parametrize("marks, error", [
    ('@pytest.mark.kavro_cards(2)\n@pytest.mark.kavro_scenario("x.yaml")', "do not go together"),
    ('@pytest.mark.kavro_scenario("missing.yaml")', "no scenario file"),
    ("@pytest.mark.kavro_cards()", "takes one argument"),
])
def test_marker_mistakes_are_usage_errors(pytester, marks, error):
    pytester.makepyfile(test_bad="import pytest\n\n%s\ndef test_x(kavro_host):\n    pass\n"
                        % marks)
    result = pytester.runpytest(*PLUGIN)
    assert error in result.stdout.str() + result.stderr.str()
    assert result.ret != 0


def test_a_failing_test_leaves_no_host_behind(pytester):
    pid_file = pytester.path / "pid"
    pytester.makepyfile(test_fail="""
        import pytest

        @pytest.mark.kavro_cards(3)
        def test_fails(kavro_host):
            with open(%r, "w") as f:
                f.write(str(kavro_host.pid))
            assert False, "on purpose"

        def test_raises(kavro_host):
            raise RuntimeError("on purpose")
    """ % str(pid_file))
    result = pytester.runpytest_subprocess(*PLUGIN)
    result.assert_outcomes(failed=2)
    assert process_gone(int(pid_file.read_text()), 0)
    # In this process too (pytester's in-process run): the fixture's host is gone with it.
    pytester.runpytest(*PLUGIN).assert_outcomes(failed=2)
    assert process_gone(int(pid_file.read_text()), 0) and host_children() == []


@pytest.mark.library
def test_kavro_net_uses_the_real_card_and_skips_host_tests(pytester):
    pytester.makepyfile(test_net="""
        def test_card(kavro_card):
            kavro_card.write(2, True)
            assert kavro_card.output(2)

        def test_needs_host(kavro_host):
            pass
    """)
    with Host() as outside:
        result = pytester.runpytest(*PLUGIN, "-rs", "--kavro-net", outside.cards[0].address)
        outside.wait_output(0, 2, True, timeout=2)
    result.assert_outcomes(passed=1, skipped=1)
    result.stdout.fnmatch_lines(["kavro: the card at 127.0.0.1:*",
                                 "*SKIPPED*needs the simulator's control*--kavro-net*"])


def copy_examples(pytester):
    for name in ("test_production.py", "test_quick.py", "wired.yaml"):
        shutil.copy(EXAMPLES / name, pytester.path / name)


@pytest.mark.library
def test_examples_against_the_simulator(pytester):
    copy_examples(pytester)
    pytester.runpytest_subprocess(*PLUGIN).assert_outcomes(passed=6)


@pytest.mark.library
def test_examples_against_a_card_at_an_address(pytester):
    copy_examples(pytester)
    with Host(scenario=EXAMPLES / "wired.yaml") as bench:
        result = pytester.runpytest_subprocess(*PLUGIN, "-rs", "--kavro-net",
                                               bench.cards[0].address)
    result.assert_outcomes(passed=4, skipped=2)
    result.stdout.fnmatch_lines(["*SKIPPED*test_production.py*needs the simulator's control*",
                                 "*SKIPPED*test_quick.py*needs the simulator's control*"])


def test_readme_shows_the_quick_example_as_it_is():
    readme = (ROOT / "README.md").read_text()
    example = (EXAMPLES / "test_quick.py").read_text()
    indented = "".join("    " + line if line.strip() else line
                       for line in example.splitlines(keepends=True))
    assert indented in readme
