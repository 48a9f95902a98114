"""kavro.sim.Host: starting kavro-board-host, its control lines, refusals and a clean stop."""

import gc
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import BIN, EXAMPLES, process_gone
from kavro.sim import Host, HostCommandError, HostError, find_program


def test_cards_listen_on_free_ports_of_the_loopback():
    with Host(cards=3) as host:
        addresses = [c.address for c in host.cards]
        assert [c.index for c in host.cards] == [0, 1, 2]
        assert all(a.startswith("127.0.0.1:") for a in addresses)
        assert len(set(addresses)) == 3 and "127.0.0.1:8088" not in addresses
        assert [host.stats(i)["clients"] for i in range(3)] == [0, 0, 0]
        assert not any(line.startswith("udp ") for line in host.lines())


def test_scenario_names_the_cards():
    with Host(scenario=EXAMPLES / "wired.yaml") as host:
        assert len(host.cards) == 1
        assert {"received", "frames", "intake-max", "clients", "frames-in", "frames-out", "bad",
                "corrupt", "drops"} <= set(host.stats(0))


@pytest.mark.parametrize("line", [
    "in 0 40 1",           # no such input
    "in 3 1 1",            # no such card
    "fault 0 bogus",       # no such fault
    "square 0 1 1",        # period too short
    "frobnicate",          # no such line
])
def test_refused_lines_raise_with_the_hosts_message(line):
    with Host(cards=2) as host:
        with pytest.raises(HostCommandError) as e:
            host.send(line)
        assert e.value.line == line and e.value.message.strip()
        host.set_input(1, 4, True)  # the host goes on with the next line


def test_fault_lines_are_followed():
    with Host() as host:
        host.fault(0, "silent", 200)
        assert host.faults(0) == {"silent"}
        host.wait_line(r"^fault 0 silent off$", timeout=5)
        assert host.faults(0) == set()
        host.fault(0, "corrupt", 5)
        host.fault_off(0)
        assert host.faults(0) == set()


def test_stats_answers_for_card_0_among_many():
    with Host(cards=2) as host:
        assert host.stats(0)["frames"] >= 1
        assert host.stats(1)["frames"] >= 1
        lines = host.send("stats")
        assert [line.split()[1] for line in lines if line.startswith("stats ")] == ["0", "1"]


def test_start_failures_say_why(tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_text("cards:\n  - inputs:\n      - {input: 40, level: 1}\n")
    with pytest.raises(HostError, match=r"exit code 2\).*bad\.yaml"):
        Host(scenario=bad)
    with pytest.raises(FileNotFoundError, match="no kavro-board-host at"):
        Host(program=tmp_path / "kavro-board-host")
    with pytest.raises(ValueError):
        Host(cards=2, scenario=bad)


def test_program_found_through_kavro_bin_dir(monkeypatch, tmp_path):
    monkeypatch.setenv("KAVRO_BIN_DIR", str(BIN))
    assert find_program() == str(BIN / "kavro-board-host")
    monkeypatch.setenv("KAVRO_BIN_DIR", str(tmp_path))
    with pytest.raises(FileNotFoundError, match="KAVRO_BIN_DIR"):
        find_program()


def test_stop_leaves_no_process_and_commands_then_fail():
    host = Host()
    pid = host.pid
    host.stop()
    host.stop()
    assert not host.running and process_gone(pid, 0)
    with pytest.raises(HostError):
        host.set_input(0, 1, True)


def test_an_unreferenced_host_is_stopped():
    pid = Host().pid
    gc.collect()
    assert process_gone(pid)


def test_host_stops_when_its_owner_is_killed():
    """A Python process that is killed outright cannot stop its host; the host's input then
    ends and it stops by itself."""
    script = textwrap.dedent("""
        import sys, time
        from kavro.sim import Host
        host = Host()
        print(host.pid, flush=True)
        time.sleep(60)
    """)
    owner = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        pid = int(owner.stdout.readline())
        os.kill(owner.pid, signal.SIGKILL)
        owner.wait(10)
        assert process_gone(pid, 10)
    finally:
        owner.kill()
        owner.wait()
        owner.stdout.close()
