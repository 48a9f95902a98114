"""Helpers of the dissector tests: writing small pcap files, running tshark with the KAVRO
dissector and reading its PDML output back as plain Python values.

The items read back use the key names of the host's trace records ("code", "name", "kind",
"sequence", ...), so that a test compares the two with ==.
"""
import os
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ET

SKIP = 77

# The host's names of card frame kinds, by the dissector's kavro.kind value.
KIND_NAMES = {0: "group_report", 1: "blank_reply", 2: "pulser_status", 3: "heartbeat"}


class Failures:
    """Collects failed checks, so that one run reports all of them."""

    def __init__(self):
        self.messages = []

    def check(self, ok, message):
        if not ok:
            self.messages.append(message)
        return ok

    def equal(self, got, want, what):
        return self.check(got == want, "%s:\n    got  %r\n    want %r" % (what, got, want))

    def report(self, title):
        if self.messages:
            print("%s: %d failed" % (title, len(self.messages)))
            for m in self.messages:
                print("FAIL " + m)
            return 1
        print("%s: passed" % title)
        return 0


def have_tshark():
    return shutil.which("tshark") is not None


def installed_copies(source):
    """Copies of the dissector in tshark's Lua plugin folders that differ from the source.
    tshark loads those first, and the source given with -X is then left out."""
    folders = subprocess.run(["tshark", "-G", "folders"], capture_output=True, text=True,
                             timeout=120).stdout
    with open(source, "rb") as f:
        wanted = f.read()
    found = []
    for line in folders.splitlines():
        name, _, path = line.partition(":")
        if not name.endswith("Lua Plugins") or not os.path.isdir(path.strip()):
            continue
        for top, _, files in os.walk(path.strip()):
            for file in files:
                if file == os.path.basename(source):
                    with open(os.path.join(top, file), "rb") as f:
                        if f.read() != wanted:
                            found.append(os.path.join(top, file))
    return found


def cannot_test_source(source):
    """The reason why tshark would not run the source of the dissector, or None."""
    if not have_tshark():
        return "tshark not found"
    copies = installed_copies(source)
    if copies:
        return "tshark loads another kavro.lua first: " + ", ".join(copies)
    return None


# ---------------------------------------------------------------------------------------------
# pcap files

class PcapWriter:
    """Ethernet/IPv4 frames with TCP segments or UDP datagrams between 127.0.0.1 ports; enough
    for tshark, which does not check IP or TCP checksums by default."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        self.usec = 0
        self.seq = {}

    def close(self):
        self.f.close()

    def _frame(self, proto, header, payload):
        ip_len = 20 + len(header) + len(payload)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, ip_len, 0, 0x4000, 64, proto, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
        eth = b"\x00" * 12 + b"\x08\x00"
        data = eth + ip + header + payload
        self.usec += 1000
        self.f.write(struct.pack("<IIII", self.usec // 1000000, self.usec % 1000000,
                                 len(data), len(data)))
        self.f.write(data)

    def tcp(self, src, dst, payload):
        """One segment from port src to port dst; sequence numbers run on by themselves."""
        seq = self.seq.get((src, dst), 1000)
        ack = self.seq.get((dst, src), 1000)
        header = struct.pack("!HHIIBBHHH", src, dst, seq, ack, 5 << 4, 0x18, 65535, 0, 0)
        self._frame(6, header, payload)
        self.seq[(src, dst)] = seq + len(payload)

    def udp(self, src, dst, payload):
        header = struct.pack("!HHHH", src, dst, 8 + len(payload), 0)
        self._frame(17, header, payload)


# ---------------------------------------------------------------------------------------------
# tshark

def tshark(args, timeout=600):
    """Runs tshark; returns its standard output. Lua errors show as 'Lua Error' there or on
    standard error, and fail the run."""
    run = subprocess.run(["tshark"] + args, capture_output=True, text=True, timeout=timeout)
    if run.returncode != 0:
        raise RuntimeError("tshark %s failed (%d):\n%s" % (" ".join(args), run.returncode,
                                                          run.stderr))
    for text in (run.stdout, run.stderr):
        at = text.find("Lua Error")
        if at >= 0:
            raise RuntimeError("tshark reported a Lua error: " + text[at:at + 400])
    return run.stdout


def pdml_packets(capture, dissector, extra=()):
    """The packets of a capture as dissected with the dissector, from tshark's PDML."""
    xml = tshark(["-X", "lua_script:" + dissector, "-r", capture, "-T", "pdml"] + list(extra))
    root = ET.fromstring(xml)
    return [Packet(p) for p in root.iter("packet")]


def _fields(element):
    """All fields below an element, depth first, as (name, show, showname, value) tuples."""
    out = []
    for f in element.iter("field"):
        out.append((f.get("name"), f.get("show"), f.get("showname") or "", f.get("value")))
    return out


class Packet:
    def __init__(self, element):
        self.element = element
        self.protos = [(p.get("name"), p) for p in element.findall("proto")]
        self.number = int(self.first("frame.number"))

    def first(self, name, default=None):
        for f in self.element.iter("field"):
            if f.get("name") == name:
                return f.get("show")
        return default

    def all(self, name):
        return [f.get("show") for f in self.element.iter("field") if f.get("name") == name]

    def ports(self):
        return int(self.first("tcp.srcport", self.first("udp.srcport"))), \
            int(self.first("tcp.dstport", self.first("udp.dstport")))

    def items(self, proto):
        return [p for name, p in self.protos if name == proto]


def _int(text):
    return int(text, 0)


def link_item(element):
    """One kavro tree (a frame or skipped bytes) as a dict with the trace's key names.

    A frame: "event": "frame", "dir", "bytes" (with the trailer), "checksum_ok" and its fields.
    Skipped bytes: "event": "skipped", "dir", "bytes", "count", "reason". A frame with a bad
    checksum also carries "dropped": the reason that the fields marking dropped bytes give.
    """
    fields = _fields(element)
    by_name = {}
    for name, show, showname, value in fields:
        by_name.setdefault(name, []).append((show, showname, value))

    def one(name):
        return by_name[name][0] if name in by_name else None

    item = {"dir": "to_client" if one("kavro.direction")[0] == "1" else "to_card"}
    if "kavro.frame" in by_name:
        item["event"] = "frame"
        raw = one("kavro.frame")[2]
        if "kavro.trailer" in by_name:
            raw += one("kavro.trailer")[2]
        item["bytes"] = raw
        item["checksum_ok"] = one("kavro.checksum.status")[0] == "1"
        if "kavro.skipped.reason" in by_name:
            item["dropped"] = one("kavro.skipped.reason")[0]
        item["plain"] = one("kavro.plain")[0].replace(":", "")
        if item["dir"] == "to_card":
            _command_fields(item, one)
        else:
            _card_fields(item, one, by_name)
    else:
        item["event"] = "skipped"
        item["bytes"] = one("kavro.skipped")[2]
        item["count"] = _int(one("kavro.skipped.count")[0])
        item["reason"] = one("kavro.skipped.reason")[0]
    item["experts"] = [f[1] for f in fields if f[0] == "_ws.expert.message"]
    return item


def _command_fields(item, one):
    show, showname, _ = one("kavro.code")
    item["code"] = _int(show)
    # "Command: SetOutBit (1)"
    item["name"] = showname.split(": ", 1)[1].rsplit(" (", 1)[0]
    for key in ("selector", "param", "field_a", "field_b"):
        item[key] = _int(one("kavro." + key)[0])
    simple = {"kavro.group": "group", "kavro.bit": "bit", "kavro.word": "word",
              "kavro.pulser.start_level": "start_level", "kavro.pulser.count": "count",
              "kavro.pulser.set_ms": "set_ms", "kavro.pulser.clear_ms": "clear_ms",
              "kavro.pulser.delay_ms": "delay_ms", "kavro.delay.count": "count",
              "kavro.delay.off_after_ms": "off_after_ms"}
    for field, key in simple.items():
        if one(field):
            item[key] = _int(one(field)[0])
    if one("kavro.pulser.all"):
        all_ = one("kavro.pulser.all")[0] in ("1", "True", "true")
        item["pulser"] = "all" if all_ else _int(one("kavro.pulser.number")[0])


def _card_fields(item, one, by_name):
    item["kind"] = KIND_NAMES[_int(one("kavro.kind")[0])]
    for key in ("sequence", "selector", "status", "param"):
        item[key] = _int(one("kavro." + key)[0])
    for key in ("group", "inputs", "outputs"):
        if one("kavro." + key):
            item[key] = _int(one("kavro." + key)[0])
    if "kavro.pulser.running" in by_name:
        item["running"] = [_int(s) for s, _, _ in by_name["kavro.pulser.running"]]


def link_streams(packets, card_port):
    """The kavro items of each client, per direction, in stream order:
    {(client_port, dir): [(packet_number, item), ...]}."""
    streams = {}
    for pkt in packets:
        items = pkt.items("kavro")
        if not items:
            continue
        src, dst = pkt.ports()
        client = dst if src == card_port else src
        for element in items:
            item = link_item(element)
            streams.setdefault((client, item["dir"]), []).append((pkt.number, item))
    return streams


def cfg_items(packets):
    """The kavro_cfg messages in capture order: (src_port, dst_port, {field: text})."""
    out = []
    for pkt in packets:
        for element in pkt.items("kavro_cfg"):
            values = {}
            for name, show, _, _ in _fields(element):
                if name.startswith("kavro_cfg.") and not name.endswith(".expert"):
                    key = name[len("kavro_cfg."):]
                    if key in values:  # further fields
                        values[key] = values[key] + [show] if isinstance(values[key], list) \
                            else [values[key], show]
                    else:
                        values[key] = show
            out.append(pkt.ports() + (values,))
    return out


def merge_runs(items):
    """Skipped bytes in a row with the same reason as one run."""
    out = []
    for item in items:
        if (item["event"] == "skipped" and out and out[-1]["event"] == "skipped"
                and out[-1]["reason"] == item["reason"]):
            last = dict(out[-1])
            last["bytes"] += item["bytes"]
            last["count"] += item["count"]
            out[-1] = last
        else:
            out.append(item)
    return out


def merge_dropped(items):
    """The stream as the receiver saw it: frames with a bad checksum become the skipped bytes
    that they are for it, and skipped bytes in a row with the same reason one run."""
    return merge_runs([{"event": "skipped", "dir": item["dir"], "bytes": item["bytes"],
                        "count": len(item["bytes"]) // 2, "reason": item["dropped"]}
                       if item["event"] == "frame" and not item["checksum_ok"] else item
                       for item in items])
