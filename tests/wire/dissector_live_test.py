#!/usr/bin/env python3
"""The KAVRO Wireshark dissector against the host's own trace of the same traffic.

A kavro-board-host writes its trace (--trace) while tcpdump captures its traffic on the loopback
interface. Clients send every command code and one unknown code, a frame split over two TCP
segments, a frame with a bad checksum and stray bytes; the host corrupts some card frames on
command, answers a blank query and pulse trains, and sends a heartbeat to a client that stays
silent. Then tshark reads the capture with the dissector, and for every client and direction
the frames and skipped bytes it shows must be the trace's records, field for field and in the
same order. The configuration protocol is checked on a discovery request and set commands.

Frames with a bad checksum: the trace lists a command frame that the card dropped as skipped
bytes (split where the card's reads ended), the dissector shows it as a frame with a bad
checksum that is marked as dropped; both are compared as the card's runs of dropped bytes, and
the dissector's fields of it must be what kavro-link-send says it sent.

Usage: dissector_live_test.py --bin DIR --dissector tools/wireshark/kavro.lua
Needs root (tcpdump on lo), tcpdump and tshark; exits 77 without them.
"""
import argparse
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import dissector_support as ws  # noqa: E402

LONG = 60  # seconds; generous, for a loaded machine
META = ("t_us", "card", "client", "peer")
ALL_CODES = {1, 2, 4, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22}


class Lines:
    """Lines of a process's stream, read on a thread, waited for with a timeout."""

    def __init__(self, stream):
        self.q = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.q.put(line.rstrip("\n"))
        self.q.put(None)

    def wait(self, pattern, timeout=LONG):
        end = time.monotonic() + timeout
        for line in self.seen:
            m = re.search(pattern, line)
            if m:
                return m
        while time.monotonic() < end:
            try:
                line = self.q.get(timeout=max(0.05, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
            m = re.search(pattern, line)
            if m:
                return m
        raise RuntimeError("no line matching %r; seen: %r" % (pattern, self.seen[-20:]))


def wait_until(condition, what, timeout=LONG, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(step)
    raise RuntimeError("timed out waiting for " + what)


def link_send(tool, port, *commands, answers_lost=False):
    """Runs kavro-link-send --json; returns the frames it sent and received, decoded. With
    answers_lost it must fail as an answer it waits for does not read."""
    run = subprocess.run([tool, "--json", "127.0.0.1:%d" % port] + [str(c) for c in commands],
                         capture_output=True, text=True, timeout=LONG * 2)
    if answers_lost:
        if run.returncode != 1 or "no card frame" not in run.stderr:
            raise RuntimeError("kavro-link-send %s did not miss an answer: %s"
                               % (" ".join(map(str, commands)), run.stderr))
    elif run.returncode != 0:
        raise RuntimeError("kavro-link-send %s: %s" % (" ".join(map(str, commands)), run.stderr))
    return [json.loads(l) for l in run.stdout.splitlines() if l.startswith("{")]


def drain(sock):
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass


def read_trace(path):
    with open(path) as f:
        return [json.loads(l) for l in f if l.strip()]


def comparable(item):
    return {k: v for k, v in item.items() if k not in META + ("plain", "experts", "dropped")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="folder with kavro-board-host, kavro-link-send")
    ap.add_argument("--dissector", required=True)
    args = ap.parse_args()
    if not shutil.which("tcpdump") or os.geteuid() != 0:
        print("skipped: capturing on lo needs tcpdump and root")
        return ws.SKIP
    reason = ws.cannot_test_source(args.dissector)
    if reason:
        print("skipped: " + reason)
        return ws.SKIP
    host_bin = os.path.join(args.bin, "kavro-board-host")
    send_bin = os.path.join(args.bin, "kavro-link-send")
    dissector = os.path.abspath(args.dissector)
    out = ws.Failures()

    with tempfile.TemporaryDirectory(prefix="kavro-wire-") as tmp:
        trace_path = os.path.join(tmp, "trace.jsonl")
        cap = os.path.join(tmp, "link.pcap")
        host_err = open(os.path.join(tmp, "host.err"), "w")
        host = subprocess.Popen([host_bin, "--port", "0", "--udp-port", "0", "--trace",
                                 trace_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=host_err, text=True, bufsize=1)
        tcpdump = None
        try:
            host_out = Lines(host.stdout)
            port = int(host_out.wait(r"^listening 127\.0\.0\.1:(\d+)").group(1))
            udp_port = int(host_out.wait(r"^udp \S+:(\d+)").group(1))

            tcpdump = subprocess.Popen(
                ["tcpdump", "-i", "lo", "-n", "-U", "-Z", "root", "-w", cap,
                 "tcp port %d or udp port %d" % (port, udp_port)],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            Lines(tcpdump.stderr).wait(r"listening on")
            # Capturing for real once a datagram of ours is in the file (the host ignores it).
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            wait_until(lambda: probe.sendto(b"probe", ("127.0.0.1", udp_port)) and
                       os.path.getsize(cap) > 24 + 16, "tcpdump to capture", step=0.3)

            # A client that only listens: it gets every card frame, and the heartbeat at the end.
            observer = socket.create_connection(("127.0.0.1", port), timeout=LONG)
            threading.Thread(target=drain, args=(observer,), daemon=True).start()

            sent = link_send(
                send_bin, port,
                "set", 3, "clear", 3, "word", "ff00", "read", "code", 8, 0, "refresh",
                "code", 10, 0x5A, "code", 4, "code", 21, "code", 22, "code", 18, 2,
                "code", 19, 1, "code", 20, 1, "stop", "code", 99, 1, 2, 3,
                "pulse", 2, 3, 40, 40, "code", 11, 0x1F, 0x00020014, 0x00140000,
                "split", "set", 5, "badsum", "set", 6, "set", 7, "junk", "00ff17",
                "clear", 5, "word", "0")

            # Every second card frame with a wrong checksum, for a while.
            host.stdin.write("fault 0 corrupt 2\n")
            host.stdin.flush()
            host_out.wait(r"^fault 0 corrupt on")
            link_send(send_bin, port, "set", 1, "clear", 1, "set", 1, "clear", 1, "read",
                      answers_lost=True)
            host.stdin.write("fault 0 off\n")
            host.stdin.flush()
            host_out.wait(r"^fault 0 corrupt off")
            host_out.wait(r"^hit 0 corrupt \d+")
            link_send(send_bin, port, "read")

            udp = []  # (request, reply)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(LONG)
            s.bind(("127.0.0.1", 0))

            def ask(request):
                s.sendto(request, ("127.0.0.1", udp_port))
                reply, _ = s.recvfrom(2048)
                udp.append((request, reply))
                return reply

            mac = ask(b"CMD:GET_INFO;").split(b";")[1]
            ask(b"CMD:SET_GATEWAY;" + mac + b";10.0.0.1")
            ask(b"CMD:SET_MAC;" + mac + b";02-DE-00-00-00-01")
            ask(b"CMD:SET_IP;" + mac + b";")
            udp_client_port = s.getsockname()[1]
            s.close()

            # Silence until the card has sent a heartbeat (the trace reaches its file often).
            wait_until(lambda: os.path.exists(trace_path) and
                       '"heartbeat"' in open(trace_path).read(), "a heartbeat", step=0.5)
            observer.close()
            time.sleep(0.5)
            host.stdin.close()
            host.wait(timeout=LONG)
            time.sleep(0.5)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
            if tcpdump and tcpdump.poll() is None:
                tcpdump.send_signal(signal.SIGINT)
                tcpdump.wait(timeout=LONG)
            host_err.close()

        trace = read_trace(trace_path)
        packets = ws.pdml_packets(cap, dissector, ["-d", "tcp.port==%d,kavro" % port,
                                                   "-d", "udp.port==%d,kavro_cfg" % udp_port])
        columns = ws.tshark([
            "-X", "lua_script:" + dissector, "-r", cap, "-d", "tcp.port==%d,kavro" % port,
            "-o", 'gui.column.format:"No.","%m","Seq","%Cus:kavro.sequence",'
                  '"Status","%Cus:kavro.status","Info","%i"',
            "-Y", "kavro.kind"])

    # The traffic is what this test means it to be.
    frames = [r for r in trace if r["event"] == "frame"]
    codes = {r["code"] for r in frames if r["dir"] == "to_card"}
    out.check(ALL_CODES <= codes and bool(codes - ALL_CODES),
              "the trace lacks command codes: %r, or an unknown one: %r"
              % (sorted(ALL_CODES - codes), sorted(codes - ALL_CODES)))
    kinds = {r["kind"] for r in frames if r["dir"] == "to_client"}
    out.equal(kinds, {"group_report", "blank_reply", "pulser_status", "heartbeat"},
              "card frame kinds in the trace")
    out.check(any(r.get("kind") == "pulser_status" and r["param"] == 0 for r in frames),
              "no pulser status for ended trains in the trace")
    out.check(any(r["dir"] == "to_client" and not r["checksum_ok"] for r in frames),
              "no corrupted card frame in the trace")
    out.check(any(r["event"] == "skipped" and r["reason"] == "bad checksum" for r in trace),
              "no skipped client bytes in the trace")

    # Every record of the trace, shown by the dissector, per client and direction.
    shown = ws.link_streams(packets, port)
    peers = {}
    for r in trace:
        if r["event"] in ("frame", "skipped"):
            peer_port = int(r["peer"].rsplit(":", 1)[1])
            peers.setdefault((peer_port, r["dir"]), []).append(r)
    cut_off = 0
    for key in sorted(set(peers) | set(shown)):
        records = peers.get(key, [])
        # Bytes a client left unfinished when it went away: nothing on the wire tells the
        # dissector that the stream ended there.
        cut_off += sum(1 for r in records if r.get("reason") == "cut off")
        want = ws.merge_runs([{**r} for r in records if r.get("reason") != "cut off"])
        items = [item for _, item in shown.get(key, [])]
        if key[1] == "to_card":
            got = ws.merge_dropped(items)
        else:
            got = ws.merge_runs(items)
        want = [comparable(r) for r in want]
        got = [comparable(i) for i in got]
        for n in range(max(len(want), len(got))):
            w = want[n] if n < len(want) else None
            g = got[n] if n < len(got) else None
            if not out.equal(g, w, "client port %d %s, item %d" % (key[0], key[1], n)):
                break  # one misstep puts all later items out of line

    # The frame with the bad checksum, as kavro-link-send says it sent it.
    damaged = [r for r in sent if r.get("dir") == "to_card" and r.get("checksum_ok") is False]
    out.equal(len(damaged), 1, "frames kavro-link-send sent with a bad checksum")
    decoded = [i for items in shown.values() for _, i in items
               if damaged and i["event"] == "frame" and i["bytes"] == damaged[0]["bytes"]]
    if out.equal(len(decoded), 1, "the bad checksum frame shown once as a frame") and damaged:
        out.equal(comparable(decoded[0]), {"event": "frame", **comparable(damaged[0])},
                  "the bad checksum frame's fields")

    # The split frame came in two segments and was shown once, in the second.
    split = [r for r in sent if r.get("dir") == "to_card" and r.get("code") == 1
             and r.get("bit") == 5]
    where = [(n, i) for items in shown.values() for n, i in items
             if split and i["event"] == "frame" and i["bytes"] == split[0]["bytes"]]
    if out.equal(len(where), 1, "the split frame shown once"):
        pkt = next(p for p in packets if p.number == where[0][0])
        segments = pkt.all("tcp.segment")
        out.check(len(segments) == 2 and segments[0] != segments[1],
                  "split frame: reassembled from %r, want two segments" % segments)

    # Sequence and status as columns: the values of the card frames of each packet.
    for line in columns.splitlines():
        m = re.match(r"\s*(\d+)\s+(\S+)\s+(\S+)\s+(.*)$", line)
        if not out.check(m, "column line: %r" % line):
            continue
        pkt = next(p for p in packets if p.number == int(m.group(1)))
        cards = [ws.link_item(e) for e in pkt.items("kavro")]
        cards = [c for c in cards if c["dir"] == "to_client" and c["event"] == "frame"]
        out.equal((m.group(2), [int(x, 0) for x in m.group(3).split(",")]),
                  (",".join(str(c["sequence"]) for c in cards), [c["status"] for c in cards]),
                  "Seq and Status columns of packet %s" % m.group(1))
        out.check("Seq=%d" % cards[0]["sequence"] in m.group(4),
                  "Info column without the sequence: %r" % line)

    # Configuration protocol: each request and reply with its named fields.
    cfg = ws.cfg_items(packets)
    cfg_msgs = [(src, dst, v) for src, dst, v in cfg if udp_client_port in (src, dst)]
    want_cfg = []
    info = udp[0][1].decode().split(";")
    want_cfg.append({"kind": "Request", "command": "CMD:GET_INFO"})
    want_cfg.append(dict(kind="Response", response="RESP:INFO", mac=info[1], ip=info[2],
                         mask=info[3], gateway=info[4], port=info[5]))
    m = mac.decode()
    for request, reply in udp[1:]:
        name, _, value = request.decode().split(";")
        field = {"CMD:SET_GATEWAY": "gateway", "CMD:SET_MAC": "mac", "CMD:SET_IP": "ip"}[name]
        want_cfg.append({"kind": "Request", "command": name, "target_mac": m, field: value})
        want_cfg.append({"kind": "Response", "response": "RESP:" + name[4:], "target_mac": m,
                         field: value, "result": reply.decode().rsplit(";", 1)[1]})
    out.equal([v for _, _, v in cfg_msgs], want_cfg, "configuration protocol fields")
    out.equal([(src, dst) for src, dst, _ in cfg_msgs],
              [(udp_client_port, udp_port), (udp_port, udp_client_port)] * len(udp),
              "configuration protocol directions")

    n_frames = sum(1 for r in trace if r["event"] == "frame")
    n_skipped = sum(1 for r in trace if r["event"] == "skipped")
    print("trace: %d frames, %d skipped records (%d cut off) of %d clients; capture: %d packets;"
          " %d configuration messages" % (n_frames, n_skipped, cut_off, len(
              {p for p, _ in peers}), len(packets), len(cfg_msgs)))
    return out.report("dissector_live_test")


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        print("FAIL %s" % e)
        sys.exit(1)
