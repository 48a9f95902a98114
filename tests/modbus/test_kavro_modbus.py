"""kavro-modbus against kavro-board-host, judged by an independent Modbus client (pymodbus)
and by the host's own "out" lines."""
import os
import queue
import socket
import struct
import subprocess
import threading
import time

import pytest
from pymodbus.client import ModbusTcpClient

BIN = os.environ.get("KAVRO_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))


class Host:
    """A kavro-board-host with two cards on consecutive ports, driven through its input."""

    def __init__(self, cards=2):
        self.proc = subprocess.Popen(
            [os.path.join(BIN, "kavro-board-host"), "--cards", str(cards), "--port", "0",
             "--consecutive-ports", "--no-udp"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.ports = []
        self.outs = queue.Queue()
        self.lines = queue.Queue()
        while len(self.ports) < cards:
            line = self.proc.stdout.readline()
            assert line, "the host ended: " + self.proc.stderr.read()
            if line.startswith("listening "):
                self.ports.append(int(line.split(":")[1].split()[0]))
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            words = line.split()
            if words and words[0] == "out":
                self.outs.put((time.monotonic(), int(words[1]), int(words[2]), int(words[3])))
            else:
                self.lines.put(line)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def out(self, timeout=3.0):
        """The next output change: (time, card, bit, level)."""
        return self.outs.get(timeout=timeout)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Server:
    def __init__(self, args, expect_listening=True):
        self.proc = subprocess.Popen([os.path.join(BIN, "kavro-modbus")] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.ports = []
        self.err = []
        self.err_reader = threading.Thread(target=self._errors, daemon=True)
        self.err_reader.start()
        if not expect_listening:
            return
        while True:
            line = self.proc.stdout.readline()
            assert line, "kavro-modbus ended: " + "".join(self.err)
            if line.startswith("listening "):
                self.ports.append(int(line.split(":")[1].split()[0]))
                if "--port-per-card" not in args or len(self.ports) == args.count("--net"):
                    break

    def _errors(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def ended_with(self, timeout):
        """The exit status and everything the ended server said on standard error."""
        status = self.proc.wait(timeout=timeout)
        self.err_reader.join(timeout=5)
        return status, "".join(self.err)

    def client(self, k=0):
        c = ModbusTcpClient("127.0.0.1", port=self.ports[k], timeout=3)
        assert c.connect()
        return c

    def stop(self):
        self.proc.terminate()
        try:
            return self.proc.wait(timeout=5)
        finally:
            self.proc.kill()


@pytest.fixture
def host():
    h = Host()
    yield h
    h.stop()


@pytest.fixture
def server(host):
    s = Server(["--net", f"127.0.0.1:{host.ports[0]}", "--net", f"127.0.0.1:{host.ports[1]}",
                "--listen", "127.0.0.1:0"])
    yield s
    s.stop()


@pytest.fixture
def client(server):
    c = server.client()
    yield c
    c.close()


# Input registers 10 on: the board library's link counters, two registers each, high first.
LINK_BASE = 10
LINK_FIELDS = ["commands_sent", "frames_received", "heartbeats", "bad_checksums",
               "bytes_skipped", "answer_timeouts", "writes_unconfirmed", "reconnects",
               "round_trips", "connected_s", "round_trip_p50_us", "round_trip_p99_us",
               "round_trip_max_us", "ms_since_last_frame"]


def link_counters(client, unit):
    regs = client.read_input_registers(LINK_BASE, 2 * len(LINK_FIELDS), slave=unit).registers
    return {name: regs[2 * i] << 16 | regs[2 * i + 1] for i, name in enumerate(LINK_FIELDS)}


def exception_of(response):
    assert response.isError(), response
    return response.exception_code


def wait_for(predicate, timeout=2.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


@pytest.mark.parametrize("unit,card", [(1, 0), (2, 1), (0, 0), (255, 0)])
def test_units_name_cards_and_identity_reads(host, client, unit, card):
    regs = client.read_input_registers(0, 6, slave=unit).registers
    assert regs[:5] == [7, 12, 32, 32, 1]
    # Each card answers with its own outputs: switch one on the named card only.
    assert not client.write_coil(card + 3, True, slave=unit).isError()
    t, c, bit, level = host.out()
    assert (c, bit, level) == (card, card + 3, 1)
    assert client.read_coils(card + 3, 1, slave=unit).bits[0]


def test_unit_without_card_is_a_gateway_path_exception(client):
    assert exception_of(client.read_coils(0, 1, slave=3)) == 0x0A


def test_coils_written_one_and_many_are_confirmed_and_read_back(host, client):
    assert not client.write_coils(4, [True, False, True, True], slave=1).isError()
    seen = {host.out()[2:] for _ in range(3)}
    assert seen == {(4, 1), (6, 1), (7, 1)}
    assert client.read_coils(0, 8, slave=1).bits[:8] == [False] * 4 + [True, False, True, True]
    assert not client.write_coil(6, False, slave=1).isError()
    assert host.out()[2:] == (6, 0)
    regs = client.read_input_registers(6, 4, slave=1).registers
    assert regs == [0, 0, 0, 0b10010000]


def test_inputs_set_on_the_host_are_discrete_inputs_within_a_scan(host, client):
    host.send("in 1 5 1")
    host.send("in 1 30 1")
    assert wait_for(lambda: client.read_discrete_inputs(0, 32, slave=2).bits[5], 0.5)
    bits = client.read_discrete_inputs(0, 32, slave=2).bits
    assert [i for i in range(32) if bits[i]] == [5, 30]
    assert client.read_input_registers(6, 2, slave=2).registers == [0x4000, 0x0020]
    assert not any(client.read_discrete_inputs(0, 32, slave=1).bits[:32])


def test_output_word_in_holding_registers_switches_what_differs(host, client):
    assert not client.write_registers(0, [0x8000, 0x0003], slave=1).isError()
    assert sorted(host.out()[2:] for _ in range(3)) == [(0, 1), (1, 1), (31, 1)]
    assert not client.write_register(1, 0x0002, slave=1).isError()  # the low half alone
    assert host.out()[2:] == (0, 0)
    assert client.read_holding_registers(0, 2, slave=1).registers == [0x8000, 0x0002]
    assert client.read_coils(0, 32, slave=1).bits[:32] == [i in (1, 31) for i in range(32)]


def test_pulse_train_through_a_generator_block(host, client):
    # Generator 2 at 2 + 7*2: output 2, 3 pulses of 60 ms on and 40 ms off, no lead, on first.
    block = 2 + 7 * 2
    assert not client.write_registers(block, [2, 3, 60, 40, 0, 1, 1], slave=1).isError()
    assert wait_for(lambda: client.read_holding_registers(block + 6, 1, slave=1).registers[0] == 1,
                    0.5)
    edges = [host.out() for _ in range(6)]
    assert [(e[2], e[3]) for e in edges] == [(2, 1), (2, 0)] * 3
    on = [edges[i + 1][0] - edges[i][0] for i in (0, 2, 4)]
    off = [edges[i + 1][0] - edges[i][0] for i in (1, 3)]
    # Read from the host's lines as they arrive here: a loaded machine adds its own jitter.
    assert all(0.030 <= d <= 0.200 for d in on), on
    assert all(0.010 <= d <= 0.180 for d in off), off
    assert sum(on) > sum(off), (on, off)
    assert wait_for(lambda: client.read_holding_registers(block + 6, 1, slave=1).registers[0] == 0)


def test_timed_switch_off_through_holding_registers(host, client):
    delay = 2 + 7 * 8
    # 3 x 0.1 s.
    assert not client.write_registers(delay, [1, 3, 1], slave=1).isError()
    t_on, _, bit, level = host.out()
    assert (bit, level) == (0, 1)
    t_off, _, bit, level = host.out()
    assert (bit, level) == (0, 0)
    assert 0.22 <= t_off - t_on <= 0.60, t_off - t_on


@pytest.mark.parametrize("request_,code", [
    (lambda c: c.readwrite_registers(read_address=0, read_count=1, write_address=0,
                                     write_registers=[0], slave=1), 0x01),
    (lambda c: c.read_coils(30, 4, slave=1), 0x02),
    (lambda c: c.read_discrete_inputs(32, 1, slave=1), 0x02),
    (lambda c: c.read_input_registers(0, 39, slave=1), 0x02),
    (lambda c: c.write_register(2 + 7 * 8 + 3, 1, slave=1), 0x02),
    (lambda c: c.read_coils(0, 0, slave=1), 0x03),
    (lambda c: c.write_register(2 + 5, 9, slave=1), 0x03),        # start level 9
    (lambda c: c.write_register(2 + 0, 8, slave=1), 0x03),        # output 8 has no generator
    (lambda c: c.write_register(2 + 7 * 8, 3, slave=1), 0x03),   # base 0.3 s
    (lambda c: c.write_register(2 + 7 * 8 + 1, 10, slave=1), 0x03),  # multiple 10
], ids=["function 23", "coils past 32", "input 32", "input register 38",
        "past the map", "no coils", "start level", "output 8", "base", "multiple"])
def test_exceptions(host, client, request_, code):
    assert exception_of(request_(client)) == code
    with pytest.raises(queue.Empty):
        host.out(timeout=0.1)  # nothing was switched


def wait_line(host, text):
    """Reads the host's lines up to this one."""
    while host.lines.get(timeout=3).strip() != text:
        pass


def host_client_stats(host, card):
    """The card's one client's figures from the host's stats-client line."""
    while not host.lines.empty():
        host.lines.get_nowait()
    host.send("stats %d" % card)
    while True:
        words = host.lines.get(timeout=3).split()
        if words[:2] == ["stats-client", str(card)]:
            return {k: v if k == "peer" else int(v) for k, v in zip(words[3::2], words[4::2])}


def test_link_counters_agree_with_what_the_host_did(host, client):
    host.send("fault 0 corrupt 2")
    for i in range(8):
        host.send("in 0 5 %d" % (i % 2))
        time.sleep(0.01)
    host.send("fault 0 off")
    wait_line(host, "fault 0 corrupt off")
    assert not client.write_coil(4, True, slave=1).isError()
    keys = ("commands_sent", "frames_received", "bad_checksums")
    for _ in range(40):
        before = link_counters(client, 1)
        first = host_client_stats(host, 0)
        time.sleep(0.03)
        second = host_client_stats(host, 0)
        after = link_counters(client, 1)
        if first == second and all(before[k] == after[k] for k in keys):
            break
    else:
        pytest.fail("the link never stood still")
    assert after["bad_checksums"] == first["corrupt"] >= 2
    assert after["frames_received"] + after["bad_checksums"] == first["frames-out"]
    assert after["commands_sent"] == first["frames-in"]
    assert after["round_trips"] >= 1 and after["round_trip_max_us"] >= after["round_trip_p50_us"]
    assert after["connected_s"] < 60 and after["ms_since_last_frame"] < 5000
    assert after["reconnects"] == 0
    # Card 1 counts its own link.
    assert link_counters(client, 2)["bad_checksums"] == 0


def test_silent_card_and_dropped_link_are_never_success(host, server, client):
    host.send("fault 0 silent 0")
    time.sleep(0.1)
    # The write waits for an answer that does not come: the library reports it, 04 or 0B.
    assert exception_of(client.write_coil(1, True, slave=1)) in (0x04, 0x0B)
    # After five silent seconds the library counts the link as down.
    assert wait_for(lambda: client.read_input_registers(4, 1, slave=1).registers[0] == 0, 8)
    assert exception_of(client.read_coils(0, 1, slave=1)) == 0x0B
    assert exception_of(client.write_coil(2, True, slave=1)) == 0x0B
    # The link's counters still answer, and say what happened.
    assert exception_of(client.read_input_registers(6, 5, slave=1)) == 0x0B
    link = link_counters(client, 1)
    assert link["answer_timeouts"] >= 1 and link["writes_unconfirmed"] >= 1
    assert link["connected_s"] == 0 and link["ms_since_last_frame"] >= 4000
    # Card 1 is not held up by card 0's trouble.
    started = time.monotonic()
    assert not client.write_coil(2, True, slave=2).isError()
    assert time.monotonic() - started < 0.8
    host.send("fault 0 off")
    host.send("fault 0 refuse 1500")
    host.send("fault 0 drop")
    assert wait_for(lambda: client.read_input_registers(4, 1, slave=1).registers[0] == 0, 3)
    assert exception_of(client.write_coil(3, True, slave=1)) == 0x0B
    # It comes back by itself once the card takes connections again.
    assert wait_for(lambda: not client.write_coil(3, True, slave=1).isError(), 6)


def test_32_clients_at_once_lose_nothing(host, server):
    errors = []

    def run(n):
        c = server.client()
        try:
            for i in range(20):
                level = i % 2 == 0
                r = c.write_coil(n, level, slave=1)
                if r.isError():
                    errors.append((n, i, r))
                elif c.read_coils(n, 1, slave=1).bits[0] != level:
                    errors.append((n, i, "read back"))
        finally:
            c.close()

    threads = [threading.Thread(target=run, args=(n,)) for n in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert server.proc.poll() is None


def test_malformed_request_closes_that_connection_only(server, client):
    bad = socket.create_connection(("127.0.0.1", server.ports[0]))
    # Write multiple registers claiming 250 data bytes: more than a request may hold.
    body = struct.pack(">BBHHB", 1, 16, 0, 125, 250) + bytes(250)
    bad.sendall(struct.pack(">HHH", 1, 0, len(body)) + body)
    bad.settimeout(3)
    assert bad.recv(100) == b""  # closed
    assert wait_for(lambda: any("connection closed" in e for e in server.err))
    assert client.read_input_registers(0, 1, slave=1).registers == [7]


def test_start_up_errors(host):
    # No card, a card that cannot be reached when required, a port in use.
    s = Server(["--listen", "127.0.0.1:0"], expect_listening=False)
    assert s.ended_with(timeout=5)[0] == 2
    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    unused = free.getsockname()[1]
    free.close()
    s = Server(["--net", f"127.0.0.1:{unused}", "--require-cards", "--listen", "127.0.0.1:0"],
               expect_listening=False)
    status, err = s.ended_with(timeout=10)
    assert status == 3 and "cannot be opened" in err, err
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    s = Server(["--net", f"127.0.0.1:{host.ports[0]}",
                "--listen", f"127.0.0.1:{taken.getsockname()[1]}"], expect_listening=False)
    status, err = s.ended_with(timeout=10)
    assert status == 4 and "cannot listen" in err, err
    taken.close()


def test_unreachable_card_answers_0b_until_it_can_be_opened(host):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    s = Server(["--net", f"127.0.0.1:{port}", "--listen", "127.0.0.1:0"])
    try:
        c = s.client()
        assert exception_of(c.read_coils(0, 1, slave=1)) == 0x0B
        # Said on standard error, which a thread here reads as it comes.
        assert wait_for(lambda: "trying again" in "".join(s.err), 5), s.err
        c.close()
    finally:
        s.stop()


def test_port_per_card(host):
    s = Server(["--net", f"127.0.0.1:{host.ports[0]}", "--net", f"127.0.0.1:{host.ports[1]}",
                "--listen", "127.0.0.1:0", "--port-per-card"])
    try:
        for k in (0, 1):
            c = s.client(k)
            assert not c.write_coil(9, True, slave=7).isError()  # any unit
            assert host.out()[1:] == (k, 9, 1)
            c.close()
    finally:
        s.stop()
