#!/usr/bin/env python3
"""The KAVRO Wireshark dissector on byte streams made here, read by tshark.

The frames are the independent board link vectors of tests/data/board-link.json, which were
made with an example key table: the dissector gets that table through its preference, so the
vectors also check its descrambling in both directions and all three key windows. The streams
put them in the ways a receiver meets them: back to back, one byte per segment, behind junk,
behind a window whose checksum matches but whose header does not, with a bad checksum, and a
bad checksum that the card's window finds a match inside of. Ports are the defaults (TCP 8088,
UDP 23456), so the default registration is checked too.

Usage: dissector_stream_test.py --dissector tools/wireshark/kavro.lua --vectors FILE
Exit 77 when tshark is missing.
"""
import argparse
import json
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import dissector_support as ws  # noqa: E402

CARD_PORT = 8088
CFG_PORT = 23456


def checksum(b):
    return sum(b[:15]) % 256


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dissector", required=True)
    ap.add_argument("--vectors", required=True)
    args = ap.parse_args()
    reason = ws.cannot_test_source(args.dissector)
    if reason:
        print("skipped: " + reason)
        return ws.SKIP

    with open(args.vectors) as f:
        vectors = json.load(f)
    key = vectors["key"]
    cmd = [bytes.fromhex(v["sent"]) for v in vectors["command_frames_client_to_card"]]
    cmd_plain = [v["plain"] for v in vectors["command_frames_client_to_card"]]
    card = [bytes.fromhex(v["sent"]) for v in vectors["card_frames_card_to_client"]]
    card_plain = [v["plain"] for v in vectors["card_frames_card_to_client"]]
    out = ws.Failures()

    # A command frame with a wrong checksum byte, and one whose wrong checksum byte makes the
    # card's window match one byte into it (window = its bytes 1..15 and the next frame's
    # byte 0), so that the card loses step with the frame after it.
    bad = cmd[3][:15] + bytes([(cmd[3][15] + 0x55) % 256])
    for i in range(1, 16):  # the fixture needs no window inside to match
        window = (bad + cmd[4])[i:i + 16]
        assert checksum(window) != window[15], "fixture: window %d matches" % i
    trap_sum = (cmd[6][0] - sum(cmd[5][1:15])) % 256
    trap = cmd[5][:15] + bytes([trap_sum])
    assert trap_sum != checksum(cmd[5]), "fixture: the trap frame would be good"
    junk_window = bytes(range(0x31, 0x40))
    junk_window += bytes([checksum(junk_window)])

    # name: (client segments, card segments)
    streams = {
        "vectors back to back": ([b"".join(cmd)], [b"".join(c + b"\0" for c in card)]),
        "one byte per segment": ([cmd[0][i:i + 1] for i in range(16)],
                                 [(card[0] + b"\0")[i:i + 1] for i in range(17)]),
        "junk and a bad header": ([b"\x01\x02\x03" + cmd[1], junk_window + cmd[2]],
                                  [b"\xee\x00" + card[1] + b"\0"]),
        # The next frame ends in a segment of its own: the bad frame is decided on bytes of
        # earlier segments while more are still wanted.
        "bad checksum": ([bad, cmd[4][:15], cmd[4][15:]], [card[2] + b"\0",
                                         card[3][:15] + bytes([card[3][15] ^ 1]) + b"\0",
                                         card[4] + b"\0"]),
        "match inside a bad frame": ([trap, cmd[6], cmd[7], cmd[8]], []),
    }

    with tempfile.TemporaryDirectory(prefix="kavro-dissector-") as tmp:
        cap = os.path.join(tmp, "streams.pcap")
        pcap = ws.PcapWriter(cap)
        clients = {}
        for n, (name, (to_card, to_client)) in enumerate(streams.items()):
            port = 41000 + n
            clients[name] = port
            for seg in to_card:
                pcap.tcp(port, CARD_PORT, seg)
            for seg in to_client:
                pcap.tcp(CARD_PORT, port, seg)
        cfg = [
            (b"CMD:GET_INFO", {"kind": "Request", "command": "CMD:GET_INFO"}),
            (b"CMD:GET_INFO;", {"kind": "Request", "command": "CMD:GET_INFO"}),
            (b"RESP:INFO;02:DE:12:34:56:78;192.168.1.100;255.255.255.0;192.168.1.1;23456",
             {"kind": "Response", "response": "RESP:INFO", "mac": "02:DE:12:34:56:78",
              "ip": "192.168.1.100", "mask": "255.255.255.0", "gateway": "192.168.1.1",
              "port": "23456"}),
            (b"CMD:SET_IP;02:DE:12:34:56:78;",
             {"kind": "Request", "command": "CMD:SET_IP", "target_mac": "02:DE:12:34:56:78",
              "ip": ""}),
            (b"RESP:SET_MAC;02:DE:12:34:56:78;02-DE-00-00-00-01;INVALID_FORMAT",
             {"kind": "Response", "response": "RESP:SET_MAC",
              "target_mac": "02:DE:12:34:56:78", "mac": "02-DE-00-00-00-01",
              "result": "INVALID_FORMAT"}),
            (b"CMD:SET_GATEWAY;02:DE:12:34:56:78;10.0.0.1;x",
             {"kind": "Request", "command": "CMD:SET_GATEWAY",
              "target_mac": "02:DE:12:34:56:78", "gateway": "10.0.0.1", "extra": "x"}),
            (b"cmd:get_info", None),
        ]
        for payload, _ in cfg:
            pcap.udp(42000, CFG_PORT, payload)
        pcap.close()
        packets = ws.pdml_packets(cap, args.dissector, ["-o", "kavro.key:" + key])

    got = ws.link_streams(packets, CARD_PORT)

    def items(name, direction):
        return [item for _, item in got.get((clients[name], direction), [])]

    def frames(name, direction):
        return [(i["plain"], i["checksum_ok"]) for i in items(name, direction)
                if i["event"] == "frame"]

    def shape(name, direction):
        return [(i["event"], len(i["bytes"]) // 2, i.get("reason"), i.get("checksum_ok"))
                for i in items(name, direction)]

    s = "vectors back to back"
    out.equal(frames(s, "to_card"), [(p, True) for p in cmd_plain], s + ", command frames")
    out.equal(frames(s, "to_client"), [(p, True) for p in card_plain], s + ", card frames")
    out.equal([i["bytes"] for i in items(s, "to_client")],
              [(c + b"\0").hex() for c in card], s + ", card frames with their trailer")

    s = "one byte per segment"
    for direction, size, plain in (("to_card", 16, cmd_plain[0]), ("to_client", 17,
                                                                    card_plain[0])):
        entries = got.get((clients[s], direction), [])
        out.equal([(e["plain"], e["checksum_ok"]) for _, e in entries], [(plain, True)],
                  "%s, %s" % (s, direction))
        if entries:
            pkt = next(p for p in packets if p.number == entries[0][0])
            out.equal(pkt.first("tcp.segment.count"), str(size),
                      "%s, %s: segments reassembled" % (s, direction))

    s = "junk and a bad header"
    out.equal(shape(s, "to_card"),
              [("skipped", 3, "bad checksum", None), ("frame", 16, None, True),
               ("skipped", 16, "bad header", None), ("frame", 16, None, True)], s)
    out.equal(shape(s, "to_client"),
              [("skipped", 2, "bad checksum", None), ("frame", 17, None, True)], s)

    s = "bad checksum"
    shown = items(s, "to_card")
    out.equal(shape(s, "to_card"), [("frame", 16, None, False), ("frame", 16, None, True)], s)
    if len(shown) == 2:
        out.equal((shown[0]["plain"], shown[0].get("dropped")), (cmd_plain[3], "bad checksum"),
                  s + ": the damaged command decoded, and marked as dropped by the card")
        out.check(any("Bad checksum" in e for e in shown[0]["experts"]),
                  s + ": no expert info on the bad checksum: %r" % shown[0]["experts"])
    out.equal(shape(s, "to_client"), [("frame", 17, None, True), ("frame", 17, None, False),
                                      ("frame", 17, None, True)], s + ", card frames")

    s = "match inside a bad frame"
    shown = items(s, "to_card")
    out.check(len(shown) >= 3, s + ": too few items: %r" % shape(s, "to_card"))
    if len(shown) >= 3:
        out.equal(shape(s, "to_card")[:2], [("skipped", 1, "bad checksum", None),
                                           ("skipped", 16, "bad header", None)],
                  s + ": the card's view")
        out.equal(shown[1]["bytes"], (trap[1:] + cmd[6][:1]).hex(), s + ": the window taken")
        out.check(any("synchronised inside" in e for e in shown[0]["experts"]),
                  s + ": no note on the damaged frame: %r" % shown[0]["experts"])
        out.equal([f for f in frames(s, "to_card")], [(cmd_plain[7], True), (cmd_plain[8], True)],
                  s + ": the frame the card lost is not shown, the ones after it are")

    got_cfg = ws.cfg_items(packets)
    want_cfg = [want for _, want in cfg if want is not None]
    out.equal([values for _, _, values in got_cfg], want_cfg, "configuration protocol fields")

    print("%d TCP streams (%s), %d configuration datagrams"
          % (len(streams), "; ".join(streams), len(cfg)))
    return out.report("dissector_stream_test")


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        print("FAIL %s" % e)
        sys.exit(1)
