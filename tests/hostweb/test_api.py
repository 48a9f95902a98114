"""kavro-board-host --http from the outside: every route, every error, the event stream under a
burst, the token, and requests that try to break it."""
import os
import random
import socket
import subprocess
import time

import pytest

from hostweb import Api, Events, Host, program, wait_for

SCENARIO = """
cards:
  - mac: "02:DE:00:00:00:01"
    inputs:
      - {input: 1, level: 1}
      - {input: 2, square: {period_ms: 60000, duty: 0.5, start_ms: 3600000}}
      - {input: 3, sequence: [[0, 1], [50000, 0]], repeat: true}
      - {input: 4, follows: {card: 1, output: 7, delay_ms: 3}}
  - mac: "02:DE:00:00:00:02"
"""


def link_send(port, *words, timeout_ms=600):
    """kavro-link-send against a card: its exit code and output."""
    exe = program("kavro-link-send")
    if not os.path.exists(exe):
        pytest.skip("kavro-link-send is built with the Qt programs only")
    p = subprocess.run([exe, "--timeout", str(timeout_ms), f"127.0.0.1:{port}", *words],
                       capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout


@pytest.fixture
def host(tmp_path):
    h = Host(cards=2, scenario=SCENARIO, tmp_path=tmp_path)
    yield h
    h.stop()


@pytest.fixture
def api(host):
    return Api(host.http_port)


def words(api):
    """Every card's input and output words, faults and driven inputs: what a request may change."""
    return [(c["inputs"]["word"], c["outputs"]["word"], c["faults"], c["driven_inputs"])
            for c in api.ok("GET", "/api/cards")["cards"]]


def test_cards_show_addresses_macs_clients_and_driven_inputs(host, api):
    client = socket.create_connection(("127.0.0.1", host.ports[1]))
    try:
        assert wait_for(lambda: api.ok("GET", "/api/cards/1")["clients"])
        listing = api.ok("GET", "/api/cards")
        cards = listing["cards"]
        assert [c["card"] for c in cards] == [0, 1]
        assert [c["port"] for c in cards] == host.ports
        assert [c["mac"] for c in cards] == ["02:DE:00:00:00:01", "02:DE:00:00:00:02"]
        assert all(c["address"] == "127.0.0.1" and c["listening"] for c in cards)
        assert cards[0]["inputs"] == {"count": 32, "word": 0b1010, "hex": "0000000a"}
        assert cards[0]["outputs"] == {"count": 32, "word": 0, "hex": "00000000"}
        assert cards[1]["clients"] == [
            {"client": 1, "peer": "127.0.0.1:%d" % client.getsockname()[1]}]
        assert cards[0]["clients"] == []
        driven = {d["input"]: d for d in cards[0]["driven_inputs"]}
        assert driven[1] == {"input": 1, "kind": "level", "level": 1}
        assert driven[2] == {"input": 2, "kind": "square", "period_ms": 60000, "duty": 0.5,
                             "start_ms": 3600000}
        assert driven[3] == {"input": 3, "kind": "sequence", "steps": [[0, 1], [50000, 0]],
                             "repeat": True, "start_ms": 0}
        assert driven[4] == {"input": 4, "kind": "wire", "from_card": 1, "output": 7,
                             "delay_ms": 3}
        assert api.ok("GET", "/api/cards/1") == cards[1]

        # The stats are the control lines': the card's, then its client's, the same names with
        # '_' for '-'. Forty zero bytes: twice sixteen whose checksum holds with a header that is
        # no command, and eight still waiting.
        client.sendall(b"\x00" * 40)
        assert wait_for(lambda: api.ok("GET", "/api/cards/1/stats")["received"] > 0)
        host.send("stats 1")
        line = host.line("stats 1").split()
        client_line = host.line("stats-client 1 ").split()
        stats = api.ok("GET", "/api/cards/1/stats")
        assert stats["card"] == 1
        figures = {k.replace("-", "_"): int(v) for k, v in zip(line[2::2], line[3::2])}
        # Only the card's own frames (its heartbeats) may have moved on meanwhile.
        assert stats["frames"] >= figures.pop("frames")
        assert stats["frames_out"] >= figures.pop("frames_out")
        assert {k: v for k, v in stats.items() if k in figures} == figures
        assert set(stats) - set(figures) == {"card", "frames", "frames_out", "client_stats"}
        assert (figures["received"], figures["bad"], figures["skipped"]) == (32, 2, 0)
        [one] = stats["client_stats"]
        assert client_line[2:5] == [str(one["client"]), "peer", one["peer"]]
        assert one["peer"] == "127.0.0.1:%d" % client.getsockname()[1]
        assert (one["received"], one["frames_in"], one["bad"], one["skipped"]) == (40, 0, 2, 0)
        assert [s["card"] for s in api.ok("GET", "/api/stats")["cards"]] == [0, 1]
    finally:
        client.close()
    assert wait_for(lambda: api.ok("GET", "/api/cards/1")["clients"] == [])


def test_page_files_are_served_from_the_host(api):
    status, headers, page = api.call("GET", "/")
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    assert b'src="/app.js"' in page and b'href="/style.css"' in page
    assert "default-src 'self'" in headers["Content-Security-Policy"]
    for path, kind in [("/app.js", "text/javascript"), ("/style.css", "text/css")]:
        status, headers, body = api.call("GET", path)
        assert status == 200 and headers["Content-Type"].startswith(kind) and len(body) > 1000


@pytest.mark.parametrize("word, expected", [
    (305419896, 0x12345678), ("0x12345678", 0x12345678), ("ABCDEF", 0xABCDEF),
    (4294967295, 0xFFFFFFFF), (0, 0)])
def test_input_word_sets_every_input_of_that_card_only(host, api, word, expected):
    before = words(api)[1]
    card = api.ok("PUT", "/api/cards/0/inputs", {"word": word})
    assert card["inputs"]["word"] == expected
    assert card["inputs"]["hex"] == "%08x" % expected
    assert api.ok("GET", "/api/cards/0")["inputs"]["word"] == expected
    assert words(api)[1] == before
    # The word holds: nothing that drove an input before drives it now.
    assert all(d["kind"] == "level" for d in card["driven_inputs"])


def test_input_bits_events_and_release(host, api):
    events = Events(host.http_port)
    try:
        for level in (1, 0, 1):
            card = api.ok("PUT", "/api/cards/1/inputs/31", {"level": level})
            assert card["inputs"]["word"] >> 31 == level
            e = events.next(where=lambda e: e["event"] == "input")
            assert (e["card"], e["bit"], e["level"]) == (1, 31, level)
        # The control line sees the same card.
        host.send("in 1 30 1")
        e = events.next(where=lambda e: e["event"] == "input")
        assert (e["card"], e["bit"], e["level"]) == (1, 30, 1)
        assert api.ok("PUT", "/api/cards/1/inputs/0", {"level": True})["inputs"]["word"] == \
            0xC0000001

        # Released, the input keeps its level and nothing drives it.
        card = api.ok("DELETE", "/api/cards/0/inputs/3")
        assert 3 not in [d["input"] for d in card["driven_inputs"]]
        assert card["inputs"]["word"] & 0b1000
    finally:
        events.close()


FAULTS = [
    ({"kind": "silent", "ms": 0}, ["silent"]),
    ({"kind": "refuse", "ms": 0}, ["refuse"]),
    ({"kind": "stall", "ms": 0}, ["stall"]),
    ({"kind": "delay", "delay_ms": 20}, ["delay"]),
    ({"kind": "corrupt", "every": 3, "ms": 0}, ["corrupt"]),
    ({"kind": "duplicate", "every": 2}, ["duplicate"]),
    ({"kind": "bytewise"}, ["bytewise"]),
    ({"kind": "drop"}, []),
    ({"kind": "restart"}, []),
]


@pytest.mark.parametrize("body, active", FAULTS, ids=[f[0]["kind"] for f in FAULTS])
def test_every_fault_kind_begins_and_ends(host, api, body, active):
    events = Events(host.http_port)
    try:
        card = api.ok("POST", "/api/cards/1/faults", body)
        assert card["faults"] == active
        e = events.next(where=lambda e: e["event"] == "fault")
        assert (e["card"], e["fault"], e["on"]) == (1, body["kind"], True)
        assert host.line("fault 1 ") == "fault 1 %s on" % body["kind"]
        assert api.ok("GET", "/api/cards/0")["faults"] == []
        if active:
            assert api.ok("DELETE", "/api/cards/1/faults")["faults"] == []
        # One-shot faults end by themselves; lasting ones when switched off.
        e = events.next(where=lambda e: e["event"] == "fault")
        assert (e["card"], e["fault"], e["on"]) == (1, body["kind"], False)
    finally:
        events.close()


def test_a_timed_silent_fault_silences_the_card_for_a_link_client(host, api):
    """A card sends a heartbeat every 2 s: while silent, nothing comes."""
    client = socket.create_connection(("127.0.0.1", host.ports[0]))
    client.settimeout(3)
    try:
        assert client.recv(64)  # a heartbeat: the card talks
        events = Events(host.http_port)
        api.ok("POST", "/api/cards/0/faults", {"kind": "silent", "ms": 2600})
        began = events.next(where=lambda e: e["event"] == "fault")
        client.settimeout(2.3)
        with pytest.raises(socket.timeout):
            client.recv(64)
        ended = events.next(where=lambda e: e["event"] == "fault")
        assert (began["on"], ended["on"], ended["fault"]) == (True, False, "silent")
        assert 2_500_000 <= ended["t_us"] - began["t_us"] <= 3_500_000
        events.close()
    finally:
        client.close()


def test_wire_square_and_sequence_drive_inputs(host, api):
    events = Events(host.http_port)
    try:
        card = api.ok("POST", "/api/cards/0/squares", {"input": 10, "period_ms": 200})
        assert {"input": 10, "kind": "square", "period_ms": 200, "duty": 0.5} .items() <= \
            next(d for d in card["driven_inputs"] if d["input"] == 10).items()
        edges = []
        while len(edges) < 4:
            edges.append(events.next(where=lambda e: e["event"] == "input" and e["bit"] == 10))
        assert [e["level"] for e in edges] in ([1, 0, 1, 0], [0, 1, 0, 1])
        gaps = [b["t_us"] - a["t_us"] for a, b in zip(edges, edges[1:])]
        assert all(70_000 <= g <= 160_000 for g in gaps), gaps
        api.ok("DELETE", "/api/cards/0/inputs/10")

        card = api.ok("POST", "/api/cards/1/sequences",
                      {"input": 5, "steps": [[0, 1], [150, 0]], "repeat": False})
        on = events.next(where=lambda e: e["event"] == "input" and e["bit"] == 5)
        off = events.next(where=lambda e: e["event"] == "input" and e["bit"] == 5)
        assert (on["card"], on["level"], off["level"]) == (1, 1, 0)
        assert 120_000 <= off["t_us"] - on["t_us"] <= 250_000

        card = api.ok("POST", "/api/cards/0/wires",
                      {"input": 6, "output": 2, "from_card": 1, "delay_ms": 0})
        assert {"input": 6, "kind": "wire", "from_card": 1, "output": 2, "delay_ms": 0} in \
            card["driven_inputs"]
        # A link client switches card 1's output 2: the event, and card 0's input follows.
        code, _ = link_send(host.ports[1], "set", "2")
        assert code == 0
        out = events.next(where=lambda e: e["event"] == "output")
        follows = events.next(where=lambda e: e["event"] == "input" and e["card"] == 0)
        assert (out["card"], out["bit"], out["level"]) == (1, 2, 1)
        assert (follows["bit"], follows["level"]) == (6, 1)
        assert follows["seq"] > out["seq"]
        assert api.ok("GET", "/api/cards/1")["outputs"]["word"] == 0b100
    finally:
        events.close()


def test_client_connect_and_disconnect_events(host, api):
    events = Events(host.http_port)
    try:
        client = socket.create_connection(("127.0.0.1", host.ports[0]))
        port = client.getsockname()[1]
        came = events.next(where=lambda e: e["event"] == "connect")
        client.close()
        went = events.next(where=lambda e: e["event"] == "disconnect")
        assert (came["card"], came["peer"]) == (0, "127.0.0.1:%d" % port)
        assert (went["card"], went["client"]) == (0, came["client"])
    finally:
        events.close()


LONG = 16 * 1024 + 1
ERRORS = [
    # method, path, body (raw bytes or JSON), status, the field named
    ("PUT", "/api/cards/0/inputs/3", b"{", 400, None),
    ("PUT", "/api/cards/0/inputs/3", b"[1]", 400, None),
    ("PUT", "/api/cards/0/inputs/3", {}, 400, "level"),
    ("PUT", "/api/cards/0/inputs/3", {"level": 2}, 400, "level"),
    ("PUT", "/api/cards/0/inputs/3", {"level": "1"}, 400, "level"),
    ("PUT", "/api/cards/0/inputs/3", {"level": 1, "lvl": 1}, 400, "lvl"),
    ("PUT", "/api/cards/0/inputs", {"word": -1}, 400, "word"),
    ("PUT", "/api/cards/0/inputs", {"word": 4294967296}, 400, "word"),
    ("PUT", "/api/cards/0/inputs", {"word": 18446744073709551615}, 400, "word"),
    ("PUT", "/api/cards/0/inputs", {"word": "0x123456789"}, 400, "word"),
    ("PUT", "/api/cards/0/inputs", {"word": 1.5}, 400, "word"),
    ("POST", "/api/cards/0/faults", {"kind": "explode"}, 400, "kind"),
    ("POST", "/api/cards/0/faults", {"kind": 3}, 400, "kind"),
    ("POST", "/api/cards/0/faults", {"kind": "silent"}, 400, "ms"),
    ("POST", "/api/cards/0/faults", {"kind": "silent", "ms": 86400001}, 400, "ms"),
    ("POST", "/api/cards/0/faults", {"kind": "drop", "ms": 5}, 400, "ms"),
    ("POST", "/api/cards/0/faults", {"kind": "delay", "ms": 5}, 400, "delay_ms"),
    ("POST", "/api/cards/0/faults", {"kind": "corrupt", "every": 0}, 400, "every"),
    ("POST", "/api/cards/0/wires", {"input": 32, "output": 1}, 400, "input"),
    ("POST", "/api/cards/0/wires", {"input": 1, "output": 1, "from_card": 2}, 400, "from_card"),
    ("POST", "/api/cards/0/squares", {"input": 1, "period_ms": 1}, 400, "period_ms"),
    ("POST", "/api/cards/0/squares", {"input": 1, "period_ms": 9, "duty": 1.5}, 400, "duty"),
    ("POST", "/api/cards/0/sequences", {"input": 1, "steps": [[100, 1], [50, 0]]}, 400, "steps"),
    ("POST", "/api/cards/0/sequences", {"input": 1, "steps": []}, 400, "steps"),
    ("POST", "/api/cards/0/sequences", {"input": 1, "steps": [[0, 2]]}, 400, "steps"),
    ("POST", "/api/cards/0/sequences", {"input": 1, "steps": [[0, 1]], "repeat": True}, 400,
     "steps"),
    ("POST", "/api/cards/0/sequences", {"input": 1, "steps": [[0, 1]], "repeat": 1}, 400,
     "repeat"),
    ("GET", "/api/cards/2", None, 404, None),
    ("GET", "/api/cards/99999999999", None, 404, None),
    ("GET", "/api/cards/x", None, 404, None),
    ("GET", "/api/nothing", None, 404, None),
    ("PUT", "/api/cards/0/inputs/32", {"level": 1}, 404, None),
    ("POST", "/api/cards/7/faults", {"kind": "drop"}, 404, None),
    ("DELETE", "/api/cards", None, 405, None),
    ("POST", "/api/cards/0/stats", {}, 405, None),
    ("PUT", "/api/events", {}, 405, None),
    ("GET", "/api/cards/0/faults", None, 405, None),
    ("PUT", "/api/cards/0/inputs/3", b"x" * LONG, 413, None),
]


@pytest.mark.parametrize("method, path, body, status, field", ERRORS)
def test_errors_name_what_is_wrong_and_change_nothing(api, method, path, body, status, field):
    before = words(api)
    if isinstance(body, bytes):
        code, headers, answer = api.call(method, path, raw=body,
                                         headers={"Content-Type": "application/json"})
    else:
        code, headers, answer = api.call(method, path, body)
    assert code == status, answer
    assert isinstance(answer, dict) and answer["error"]
    if field:
        # A field inside a list is named by its place in it: steps[0][1].
        assert answer["field"].startswith(field) and answer["field"] in answer["error"], answer
    if status == 405:
        assert headers["Allow"]
    assert words(api) == before


def test_a_body_must_say_it_is_json(api):
    code, _, answer = api.call("PUT", "/api/cards/0/inputs/3", raw=b'{"level": 1}',
                               headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert code == 415 and "application/json" in answer["error"]


def test_another_name_for_a_loopback_host_is_refused(api):
    # A page of another site whose name resolves to 127.0.0.1 sends its own name.
    code, _, _ = api.call("GET", "/api/cards", headers={"Host": "attacker.example:80"})
    assert code == 403
    for name in ("localhost:1", "127.0.0.1", "[::1]:80"):
        assert api.call("GET", "/api/cards", headers={"Host": name})[0] == 200


def test_events_resume_after_an_id_and_streams_are_bounded(host, api):
    first = api.ok("GET", "/api/cards")["event_seq"]
    for bit in range(5):
        api.ok("PUT", "/api/cards/1/inputs/%d" % bit, {"level": 1})
    # From an id on: the header a reconnecting EventSource sends, or ?since=.
    for events in (Events(host.http_port, headers={"Last-Event-ID": str(first + 2)}),
                   Events(host.http_port, since=first + 2)):
        got = [events.next()["seq"] for _ in range(3)]
        assert got == [first + 3, first + 4, first + 5]
        events.close()
    # A number from before a restart of the host: from now on.
    late = Events(host.http_port, since=10**12)
    api.ok("PUT", "/api/cards/1/inputs/9", {"level": 1})
    assert late.next()["seq"] == first + 6
    late.close()
    assert Events(host.http_port, since="x").status == 400


def test_event_streams_are_bounded_and_leave_the_api_served(host, api):
    # Each stream holds a request thread: beyond the bound they are refused, and the API
    # still answers.
    streams = [Events(host.http_port) for _ in range(16)]
    try:
        assert all(s.status == 200 for s in streams)
        assert Events(host.http_port).status == 503
        assert api.call("GET", "/api/cards")[0] == 200
    finally:
        for s in streams:
            s.close()


def test_no_event_is_lost_or_reordered_in_a_burst(tmp_path):
    """16 cards move all their inputs by themselves while a 17th has its word flipped 100
    times: every event arrives once, numbered without a gap, in order, and together they
    give the cards' final state."""
    scenario = "cards:\n" + "".join(
        "  - inputs: [{input: all, square: {period_ms: 20, duty: 0.5}}]\n" for _ in range(16)
    ) + "  - {}\n"
    host = Host(cards=17, scenario=scenario, tmp_path=tmp_path)
    try:
        api = Api(host.http_port)
        start = api.ok("GET", "/api/cards")
        levels = {(c["card"], b): (c["inputs"]["word"] >> b) & 1
                  for c in start["cards"] for b in range(32)}
        events = Events(host.http_port, since=start["event_seq"])
        for k in range(100):
            api.ok("PUT", "/api/cards/16/inputs", {"word": 0xFFFFFFFF if k % 2 == 0 else 0})
        for card in range(16):
            for bit in range(32):
                host.send("release %d %d" % (card, bit))
        # Everything stops moving: what the cards show now must follow from the events.
        time.sleep(0.3)
        end = api.ok("GET", "/api/cards")
        seq = start["event_seq"]
        flips = 0
        while seq < end["event_seq"]:
            e = events.next(timeout=10)
            assert e["event"] != "lost"
            assert e["seq"] == seq + 1, "events out of order or missing"
            seq = e["seq"]
            if e["event"] == "input":
                key = (e["card"], e["bit"])
                assert levels[key] != e["level"], "a change that changes nothing: %r" % e
                levels[key] = e["level"]
                flips += e["card"] == 16
        assert flips == 100 * 32
        assert seq - start["event_seq"] > 5000, seq - start["event_seq"]
        for c in end["cards"]:
            assert c["inputs"]["word"] == sum(levels[(c["card"], b)] << b for b in range(32))
        events.close()
    finally:
        host.stop()


def test_token_guards_the_api_but_not_the_page(tmp_path):
    host = Host(cards=1, args=["--http-token", "s3cret"])
    try:
        for token, status in [(None, 401), ("wrong", 401), ("s3cret", 200)]:
            code, headers, answer = Api(host.http_port, token).call("GET", "/api/cards")
            assert code == status, answer
            if status == 401:
                assert headers["WWW-Authenticate"].startswith("Bearer")
        assert Api(host.http_port).call("PUT", "/api/cards/0/inputs/1", {"level": 1})[0] == 401
        assert Events(host.http_port).status == 401
        assert Events(host.http_port, token="s3cret").status == 200
        assert Api(host.http_port).call("GET", "/")[0] == 200
        assert "warning" not in host.stderr()
    finally:
        host.stop()
    # The token from the environment, out of the process list.
    host = Host(cards=1, env={"KAVRO_HTTP_TOKEN": "from-env"})
    try:
        assert Api(host.http_port).call("GET", "/api/cards")[0] == 401
        assert Api(host.http_port, "from-env").call("GET", "/api/cards")[0] == 200
    finally:
        host.stop()


@pytest.mark.parametrize("args, code, says", [
    # An address that is not this machine's: the warning comes, then listening fails.
    (["--http", "192.0.2.1:0"], 1, "no authentication"),
    (["--http", "not-a-port"], 2, "not a port"),
    (["--http", "localhost:80"], 2, "numeric"),
    (["--http", "::1:80"], 2, "brackets"),
    (["--http-token", "x"], 2, "--http"),
])
def test_start_up_errors(args, code, says):
    p = subprocess.run([program("kavro-board-host"), "--port", "0", "--no-udp", *args],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert p.returncode == code and says in p.stderr, p.stderr


def test_a_second_host_cannot_take_a_port_in_use(host):
    p = subprocess.run([program("kavro-board-host"), "--port", "0", "--no-udp", "--http",
                        "127.0.0.1:%d" % host.http_port],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert p.returncode == 1 and "cannot listen" in p.stderr, p.stderr


def malformed(rng):
    """A hundred requests no client should send."""
    fixed = [
        b"\r\n\r\n",
        b"GARBAGE\r\n\r\n",
        b"GET\r\n\r\n",
        b"GET /api/cards HTTP/9.9\r\n\r\n",
        b"GET /api/cards\r\n\r\n",
        b"BREW /api/cards HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n",
        b"GET /api/nothing HTTP/1.1\r\nX: " + b"b" * 20000 + b"\r\n\r\n",
        b"GET /api/nothing HTTP/1.1\r\n" + b"X: y\r\n" * 2000 + b"\r\n",
        b"GET /api/cards/%00 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        b"GET /api/cards/0%2f..%2f1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        b"GET /api/events?since=-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        b"PUT /api/cards/0/inputs/1 HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        b"PUT /api/cards/0/inputs/1 HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
        b"PUT /api/cards/0/inputs/1 HTTP/1.1\r\nContent-Length: 100\r\n"
        b"Content-Type: application/json\r\n\r\n{\"level\":",
        b"PUT /api/cards/0/inputs/1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
        b"Content-Type: application/json\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
        b"PUT /api/cards/0/inputs/1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
        b"Content-Type: application/json\r\n\r\n" + b"8000\r\n" + b"[" * 0x8000 + b"\r\n0\r\n\r\n",
    ]
    deep = b"[" * 8000 + b"]" * 8000
    bodies = [deep, b'{"level": 1e999}', b'{"level": "\xff\xfe"}', b'{"level": 1}' * 3,
              b'\x00\x01\x02', b'{"word": {"word": {"word": 1}}}', b'{"level": null}',
              b'{"kind": "' + b"silent" * 300 + b'"}']
    paths = ["/api/cards/0/inputs/1", "/api/cards/0/inputs", "/api/cards/0/faults",
             "/api/cards/0/sequences", "/api/cards/0/wires"]
    for body in bodies:
        for path in paths[:3]:
            fixed.append(b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
                         b"\r\nContent-Length: %d\r\n\r\n%s" % (
                             b"POST" if "faults" in path else b"PUT", path.encode(), len(body),
                             body))
    while len(fixed) < 100:
        fixed.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 600))))
    return fixed[:100]


def test_a_hundred_malformed_requests_leave_the_host_serving(host, api):
    before = words(api)
    rng = random.Random(7)
    for request in malformed(rng):
        s = socket.create_connection(("127.0.0.1", host.http_port), timeout=10)
        try:
            s.sendall(request)
            s.shutdown(socket.SHUT_WR)
            answer = s.recv(4096)
            # Whatever it was, never a success.
            assert not answer.startswith(b"HTTP/1.1 2"), (request[:80], answer[:200])
        except (ConnectionResetError, BrokenPipeError):
            pass
        finally:
            s.close()
        assert host.alive()
    # One that sends half a request and waits holds a request thread only until its time-out.
    idle = [socket.create_connection(("127.0.0.1", host.http_port)) for _ in range(8)]
    for s in idle:
        s.sendall(b"GET /api/cards HTTP/1.1\r\nHo")
    assert api.call("GET", "/api/cards")[0] == 200
    for s in idle:
        s.close()
    assert host.alive()
    assert words(api) == before
