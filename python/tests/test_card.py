"""kavro.Card through the network, serial and PCIe libraries, against kavro-board-host: every
method, every error with its code, and the change stream."""

import gc
import itertools
import os
import re
import shutil
import subprocess
import sys
import threading
import time

import pytest

import kavro
from kavro import EventsLost, KavroError, result_text
from kavro.sim import Host

pytestmark = pytest.mark.library


def raises_code(code):
    """pytest.raises for a KavroError with this code and its tester text."""
    return pytest.raises(KavroError, match=re.escape(result_text(code)))


# -- opening, identity, closing ---------------------------------------------------------------

def test_open_shows_identity_link_and_frame(kavro_host, kavro_card):
    assert tuple(kavro_card.info) == (7, "32In32Out", 12, 32, 32)
    assert kavro_card.connected
    assert kavro_card.port == kavro_host.cards[0].address
    before = kavro_card.frame
    kavro_card.write(0, True)
    assert kavro_card.frame != before  # the write's report is a new frame
    assert kavro_host.stats(0)["clients"] == 1
    kavro_card.close()
    kavro_card.close()
    assert kavro_card.closed and not kavro_card.connected


@pytest.mark.parametrize("call", [
    lambda c: c.write(1, True), lambda c: c.output(1), lambda c: c.input(1),
    lambda c: c.inputs(), lambda c: c.outputs(), lambda c: c.write_word(0, 1),
    lambda c: c.pulse(1, 1, 10, 10), lambda c: c.pulser_busy(1), lambda c: c.stop_pulse(1),
    lambda c: c.delay_off(0.1, 1), lambda c: c.wait_input(1, True, 0.1), lambda c: c.events(),
    lambda c: c.info, lambda c: c.frame,
])
def test_every_call_on_a_closed_card_raises_not_open(kavro_card, call):
    kavro_card.close()
    with raises_code(4) as e:
        call(kavro_card)
    assert e.value.code == 4


def wait_clients(host, count):
    deadline = time.monotonic() + 5
    while host.stats(0)["clients"] != count and time.monotonic() < deadline:
        time.sleep(0.02)
    return host.stats(0)["clients"]


def test_context_manager_closes_and_the_host_sees_the_client_go(kavro_host):
    with kavro.open_net(kavro_host.cards[0].address) as card:
        assert kavro_host.stats(0)["clients"] == 1
    assert card.closed
    assert wait_clients(kavro_host, 0) == 0


@pytest.mark.parametrize("address", ["127.0.0.1:1", "not-an-address:8088"])
def test_open_failures_raise_code_2(address):
    with raises_code(2) as e:
        kavro.open_net(address)
    assert address in str(e.value)


@pytest.mark.kavro_cards(1)
def test_seventeenth_card_raises_code_1_and_a_closed_slot_is_reused(kavro_host):
    address = kavro_host.cards[0].address
    cards = [kavro.open_net(address) for _ in range(16)]
    try:
        with raises_code(1) as e:
            kavro.open_net(address)
        assert "16 cards are open" in str(e.value)
        cards.pop(3).close()
        cards.append(kavro.open_net(address))
        assert all(c.connected for c in cards)
    finally:
        for c in cards:
            c.close()


def test_an_unreferenced_card_is_closed(kavro_host):
    kavro.open_net(kavro_host.cards[0].address)
    gc.collect()
    assert wait_clients(kavro_host, 0) == 0


# -- outputs and inputs --------------------------------------------------------------------------

def test_write_is_confirmed_and_read_back(kavro_host, kavro_card):
    kavro_card.write(5, True)
    assert kavro_card.output(5) and kavro_card.outputs() == 1 << 5
    kavro_host.wait_output(0, 5, True, timeout=2)
    kavro_card.write(5, False)
    assert not kavro_card.output(5)
    kavro_host.wait_output(0, 5, False, timeout=2)
    assert kavro_host.outputs(0) == 0


def test_inputs_read_what_the_host_sets(kavro_host, kavro_card):
    kavro_host.set_input(0, 31, True)
    kavro_card.wait_input(31, True, timeout=2)
    assert kavro_card.input(31) and not kavro_card.input(30)
    assert kavro_card.inputs() == 1 << 31


def test_write_word_switches_the_differing_outputs_lowest_first(kavro_host, kavro_card):
    kavro_card.write_word(0, 0x0000_00F0)
    mark = kavro_host.mark()
    kavro_card.write_word(0, 0x8000_0A50)
    assert kavro_card.outputs() == 0x8000_0A50
    kavro_host.wait_output(0, 31, True, timeout=2)
    switched = [line for line in kavro_host.lines(mark) if line.startswith("out ")]
    assert switched == ["out 5 0", "out 7 0", "out 9 1", "out 11 1", "out 31 1"]
    again = kavro_host.mark()
    kavro_card.write_word(0, 0x8000_0A50)  # nothing differs: nothing is written
    kavro_host.mark()
    assert not [line for line in kavro_host.lines(again) if line.startswith("out ")]


def test_wait_input_returns_the_change_none_or_times_out(kavro_host, kavro_card):
    kavro_host.sequence(0, 3, [(150, 1)])
    change = kavro_card.wait_input(3, True, timeout=2)
    assert (change.kind, change.bit, change.level) == ("input", 3, True)
    assert kavro_card.wait_input(3, True, timeout=0) is None
    with pytest.raises(TimeoutError, match="input 3 did not go 0"):
        kavro_card.wait_input(3, False, timeout=0.1)


# -- range checks and the library's own codes ---------------------------------------------------

@pytest.mark.parametrize("call, code", [
    (lambda c: c.write(32, True), 16),
    (lambda c: c.write(-1, True), 16),
    (lambda c: c.output(32), 16),
    (lambda c: c.input(32), 16),
    (lambda c: c.inputs(1), 16),
    (lambda c: c.outputs(1), 16),
    (lambda c: c.write_word(1, 1), 16),
    (lambda c: c.wait_input(40, True, 0.1), 16),
    (lambda c: c.pulse(32, 1, 10, 10), 16),
    (lambda c: c.pulse(8, 1, 10, 10), 17),       # the library's: generators on outputs 0 to 7
    (lambda c: c.pulser_busy(8), 17),
    (lambda c: c.stop_pulse(9), 17),
    (lambda c: c.delay_off(0.2, 1), 5),
    (lambda c: c.delay_off(0.1, 0), 5),          # the library's: multiple 1 to 9
    (lambda c: c.delay_off(1, 10), 5),
])
def test_bad_arguments_raise_their_codes(kavro_card, call, code):
    with raises_code(code) as e:
        call(kavro_card)
    assert e.value.code == code


@pytest.mark.parametrize("call", [
    lambda c: c.write_word(0, 1 << 32),
    lambda c: c.pulse(1, 0, 10, 10),
    lambda c: c.pulse(1, 1, 70000, 10),
])
def test_values_outside_the_interface_raise_value_error(kavro_card, call):
    with pytest.raises(ValueError):
        call(kavro_card)


def test_silent_card_times_writes_and_pulses_out(kavro_host, kavro_card):
    kavro_host.fault(0, "silent", 5000)
    with raises_code(24):   # the write's answer did not come
        kavro_card.write(1, True)
    with raises_code(15):   # the pulse generator's answer did not come
        kavro_card.pulse(1, 1, 10, 10)
    kavro_host.fault_off(0)


def test_link_down_raises_not_ready_and_comes_back(kavro_host, kavro_card):
    kavro_host.fault(0, "refuse", 0)
    kavro_host.fault(0, "drop")
    deadline = time.monotonic() + 5
    while kavro_card.connected and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not kavro_card.connected
    for call in (lambda: kavro_card.write(1, True), lambda: kavro_card.inputs(),
                 lambda: kavro_card.output(1), lambda: kavro_card.info,
                 lambda: kavro_card.delay_off(0.1, 1)):
        with raises_code(21):
            call()
    kavro_host.fault_off(0)
    deadline = time.monotonic() + 5
    while not kavro_card.connected and time.monotonic() < deadline:
        time.sleep(0.05)
    kavro_card.write(1, True)  # the library reconnects by itself


# -- pulse generators and the delayed switch-off ------------------------------------------------

def test_pulse_train_runs_on_the_card(kavro_host, kavro_card):
    kavro_card.pulse(1, count=3, on_ms=20, off_ms=20, lead_ms=10)
    assert kavro_card.pulser_busy(1)
    deadline = time.monotonic() + 3
    while kavro_card.pulser_busy(1) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not kavro_card.pulser_busy(1)
    kavro_host.mark()
    edges = [line for line in kavro_host.lines() if line.startswith("out 1 ")]
    assert edges == ["out 1 1", "out 1 0"] * 3


def test_negative_pulses_and_stop(kavro_host, kavro_card):
    kavro_card.write(2, True)
    kavro_card.pulse(2, count=0xFFFF, on_ms=30, off_ms=30, negative=True)
    kavro_host.wait_output(0, 2, False, timeout=2)   # a negative pulse switches it off
    kavro_card.stop_pulse(2)
    deadline = time.monotonic() + 3
    while kavro_card.pulser_busy(2) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not kavro_card.pulser_busy(2)
    settled = kavro_host.mark()
    time.sleep(0.2)
    kavro_host.mark()
    assert not [line for line in kavro_host.lines(settled) if line.startswith("out 2 ")]


@pytest.mark.parametrize("base, multiple", [(0.1, 2), (0.5, 1)])
def test_delay_off_switches_output_0_off_by_itself(kavro_host, kavro_card, base, multiple):
    with kavro_card.events(timeout=3) as changes:
        kavro_card.delay_off(base, multiple)
        output_0 = ((c.level, c.time) for c in changes if c.kind == "output" and c.bit == 0)
        seen = list(itertools.islice(output_0, 2))
    assert [level for level, _ in seen] == [True, False]
    assert seen[1][1] - seen[0][1] >= 0.5 * base * multiple  # not at once


# -- the change stream --------------------------------------------------------------------------

def read_vcd_inputs(path, card=0):
    """Per input, the levels a value change dump shows it changing to (the first values,
    between $dumpvars and $end, left out)."""
    ids, levels, first_values = {}, {}, False
    for line in path.read_text().splitlines():
        if line.startswith("$var"):
            _, _, _, ident, name, _ = line.split()
            m = re.fullmatch(r"card%d_in(\d+)" % card, name)
            if m:
                ids[ident] = int(m.group(1))
        elif line in ("$dumpvars", "$end"):
            first_values = line == "$dumpvars"
        elif line[:1] in "01" and line[1:] in ids and not first_values:
            levels.setdefault(ids[line[1:]], []).append(line[0] == "1")
    return levels


def test_events_in_order_and_without_loss_under_a_burst(tmp_path):
    """32 inputs driven by square waves of 60 to 91 ms for 2 s: about 1,700 changes. Every
    change the host made (its value change dump) reaches the stream, in order, per input."""
    vcd = tmp_path / "lines.vcd"
    with Host(args=["--vcd", str(vcd)]) as host:
        with kavro.open_net(host.cards[0].address) as card, card.events(timeout=0.5) as stream:
            for bit in range(32):
                host.square(0, bit, 60 + bit)
            time.sleep(2.0)
            for bit in range(32):
                host.release(0, bit)
            changes = list(stream)
        host.stop()
    inputs = [c for c in changes if c.kind == "input"]
    truth = read_vcd_inputs(vcd)
    seen = {}
    for c in inputs:
        seen.setdefault(c.bit, []).append(c.level)
    assert sum(map(len, truth.values())) > 1000
    assert seen == truth
    frames = [c.frame for c in inputs]
    assert all(0 <= (b - a) % 255 <= 1 for a, b in zip(frames, frames[1:]))  # never backwards
    assert [c.time for c in inputs] == sorted(c.time for c in inputs)


def test_slow_consumer_does_not_hold_the_callback(kavro_card):
    """The consumer takes 10 ms for each change while 300 confirmed writes go out at full speed
    (each needs the library's I/O thread, which also runs the callback). All writes succeed,
    the callback has delivered the last change before the consumer is half-way through, and
    no call of it took as long as 0.1 s, while the consumer fell more than a second behind."""
    got = []
    stream = kavro_card.events(timeout=5)

    def consume():
        for change in stream:
            got.append((change, time.monotonic()))
            if len(got) == 300:
                break
            time.sleep(0.01)

    consumer = threading.Thread(target=consume)
    consumer.start()
    for i in range(300):
        kavro_card.write(i % 32, (i // 32) % 2 == 0)
    consumer.join(30)
    changes = [c for c, _ in got]
    assert [(c.bit, c.level) for c in changes] == [(i % 32, (i // 32) % 2 == 0)
                                                   for i in range(300)]
    assert changes[-1].time < got[150][1]
    assert got[-1][1] - changes[-1].time > 1.0
    calls, longest = kavro_card.callback_stats
    assert calls >= 300 and longest < 0.1


def test_overflow_delivers_what_fitted_then_raises(kavro_card):
    stream = kavro_card.events(max_pending=3)
    for bit in range(10):
        kavro_card.write(bit, True)
    assert [stream.get(1).bit for _ in range(3)] == [0, 1, 2]
    with pytest.raises(EventsLost) as e:
        stream.get(1)
    # The stream stops once the loss is reported; the last write's report may come after
    # that, since the callback runs just after the write has its answer.
    assert 6 <= e.value.count <= 7 and stream.lost == e.value.count
    kavro_card.write(10, True)
    assert stream.lost == e.value.count
    fresh = kavro_card.events()
    kavro_card.write(0, False)
    # write(10)'s report may reach the fresh stream too, for the same reason; nothing else may.
    first = fresh.get(2)[:3]
    if first == ("output", 10, True):
        first = fresh.get(2)[:3]
    assert first == ("output", 0, False)


def test_streams_are_per_card_and_end_when_the_card_closes(kavro_host):
    with kavro.open_net(kavro_host.cards[0].address) as a, \
            kavro.open_net(kavro_host.cards[0].address) as b:
        sa, sb = a.events(), b.events(timeout=0.3)
        a.write(4, True)
        assert sa.get(2)[:3] == ("output", 4, True)
        assert sb.get(2)[:3] == ("output", 4, True)   # b sees the same card's change
        sa.close()
        a.write(4, False)
        assert [c[:3] for c in sa] == []             # a closed stream queues nothing more
        ender = threading.Timer(0.2, b.close)
        ender.start()
        list(b.events())                             # ends when b closes
        ender.join()
    with pytest.raises(TimeoutError):
        kavro.open_net(kavro_host.cards[0].address).events().get(0.05)


# -- the other libraries ------------------------------------------------------------------------

@pytest.mark.skipif(shutil.which("socat") is None, reason="needs socat for a pseudo-terminal")
def test_serial_card_over_a_pseudo_terminal(kavro_host, tmp_path):
    tty = tmp_path / "ttyKAVRO"
    port = kavro_host.cards[0].address
    bridge = subprocess.Popen(["socat", "pty,raw,echo=0,link=%s" % tty, "tcp:%s" % port])
    try:
        deadline = time.monotonic() + 5
        while not tty.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        with kavro.open_com(str(tty)) as card:
            assert card.info.name == "32In32Out"
            card.write(6, True)
            kavro_host.wait_output(0, 6, True, timeout=2)
        with raises_code(2):
            kavro.open_com(str(tmp_path / "no-such-port"))
    finally:
        bridge.terminate()
        bridge.wait(5)


def test_pcie_cards_in_a_fresh_process(tmp_path):
    """The PCIe stand-in reads KAVRO_PCIE_CARDS once per process, so this runs in its own."""
    script = r"""
import kavro, re
from kavro import KavroError
with kavro.open_pcie(0) as c, kavro.open_pcie(2) as d:
    c.write(3, True)
    assert c.wait_input(3, True, 2) is not None   # outputs drive inputs of the same number
    assert d.outputs() == 0
    codes = []
    for n in (0, 1, 16):
        try:
            kavro.open_pcie(n)
        except KavroError as e:
            codes.append(e.code)
    print(codes)
"""
    env = dict(os.environ, KAVRO_PCIE_CARDS="0,2")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[6, 2, 1]"


def test_info_command(kavro_host):
    run = [sys.executable, "-m", "kavro", "info", "--net"]
    out = subprocess.run(run + [kavro_host.cards[0].address], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert "card type 7 32In32Out\ninputs 32 outputs 32\nfirmware 12\nlink up\n" in out.stdout
    out = subprocess.run(run + ["127.0.0.1:1"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 3 and "Error Code(2):" in out.stderr


# -- link counters ----------------------------------------------------------------------------

def _quiet_counts(host, card):
    """The library's counters and the host's line for the card's one client, at a moment when
    nothing crossed the link (both read twice, the same each time)."""
    keys = ("commands_sent", "frames_received", "bad_checksums")
    for _ in range(40):
        before = card.link_stats()
        first = host.client_stats(0)
        time.sleep(0.03)
        second = host.client_stats(0)
        after = card.link_stats()
        if [before[k] for k in keys] == [after[k] for k in keys] and first == second:
            assert len(first) == 1
            return after, first[0]
    pytest.fail("the link never stood still")


def test_link_counters_agree_with_the_host(kavro_host, kavro_card):
    kavro_host.fault(0, "corrupt", 2)
    for i in range(10):
        kavro_host.set_input(0, 4, i % 2 == 0)
        time.sleep(0.01)
    kavro_host.fault_off(0)
    kavro_card.write(1, True)   # confirmed once the card's frames come whole again
    lib, client = _quiet_counts(kavro_host, kavro_card)
    assert client["peer"].startswith("127.0.0.1:")
    assert client["corrupt"] == lib["bad_checksums"] >= 3
    assert client["frames-out"] == lib["frames_received"] + lib["bad_checksums"]
    assert client["frames-in"] == lib["commands_sent"]
    assert lib["connected"] and lib["reconnects"] == 0
    assert sum(lib["round_trip_histogram"]) == lib["round_trip_window"] >= 1

    kavro_card.reset_link_stats()
    assert kavro_card.link_stats()["commands_sent"] == 0
    kavro_card.close()
    with raises_code(4):
        kavro_card.link_stats()
