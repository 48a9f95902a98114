"""kavro-board-host with every observer of one card at once: --verbose, a trace, a value change
dump and a fault that counts the card's frames. Each must see what it sees alone."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1]


def main():
    with tempfile.TemporaryDirectory() as work:
        scenario = os.path.join(work, "s.yaml")
        with open(scenario, "w") as f:
            f.write("cards:\n  - faults:\n      - {fault: corrupt, every: 2, after_frames: 2}\n")
        trace = os.path.join(work, "trace.json")
        vcd = os.path.join(work, "lines.vcd")
        host = subprocess.Popen(
            [os.path.join(BIN, "kavro-board-host"), "--port", "0", "--no-udp", "--scenario",
             scenario, "--verbose", "--trace", trace, "--vcd", vcd],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = host.stdout.readline()
            assert line.startswith("listening "), line
            port = int(line.split(":")[1])
            client = socket.create_connection(("127.0.0.1", port))
            time.sleep(0.1)
            # Each input change is a counted report: the fault starts after the second.
            for level in (1, 0, 1, 0, 1, 0):
                host.stdin.write("in 3 %d\n" % level)
                host.stdin.flush()
                time.sleep(0.05)
            time.sleep(0.2)
            client.close()
            host.stdin.close()
            out = host.stdout.read()
            err = host.stderr.read()
        finally:
            host.kill()
            host.wait()
        failures = []
        if "fault 0 corrupt on" not in out:
            failures.append("the frame-counted fault never began:\n" + out)
        if "hit 0 corrupt" not in out:
            failures.append("no frame was corrupted:\n" + out)
        if err.count("card 0 sent ") < 4:
            failures.append("--verbose printed too few frames:\n" + err)
        records = [json.loads(l) for l in open(trace) if l.strip()]
        if sum(1 for r in records if r.get("dir") == "to_client") < 4:
            failures.append("the trace holds too few card frames: %d records" % len(records))
        dump = open(vcd).read()
        if "card0_in3" not in dump or "\n1" not in dump:
            failures.append("the value change dump misses input 3's change")
        if failures:
            print("\n".join(failures))
            sys.exit(1)
        print("PASS: verbose, trace, dump and a frame-counted fault on one card")


main()
