#!/usr/bin/env bash
# The demo on a port another program holds: it must fail and name the holder, not report the
# board open and let the tester open whatever listens there.
# Usage: demo-port-taken.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src="$1"
export KAVRO_BIN="$2"
work=$(mktemp -d)
holder_pid=""
trap '[ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null; rm -rf "$work"' EXIT
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4)
print(s.getsockname()[1], flush=True)
time.sleep(120)' >"$work/port" &
holder_pid=$!
for _ in $(seq 1 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
unset DISPLAY
rc=0
(cd "$src" && bash scripts/demo.sh "$work/shots" "$port") >"$work/out" 2>&1 || rc=$?
cat "$work/out"
if [ "$rc" -eq 0 ]; then
  echo "FAIL: the demo reported success on a port another program holds"
  exit 1
fi
grep -q "could not listen on 127.0.0.1:$port: the port is taken (by python3, pid $holder_pid)" "$work/out" ||
  { echo "FAIL: the demo did not say why"; exit 1; }
if grep -q "virtual board open\|tester opened" "$work/out"; then
  echo "FAIL: the demo claimed an open board or card"
  exit 1
fi
echo "PASS: the demo fails and names the port's holder"
