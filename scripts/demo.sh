#!/usr/bin/env bash
# The two programs side by side, driven through their windows: the virtual board opened on
# 127.0.0.1:<port>, the network tester opening it, an input switched on the board and an output
# switched in the tester; screenshots of both, in English and then Chinese.
# Runs on $DISPLAY when it works, otherwise under Xvfb. With --keep the programs stay open.
#   bash scripts/demo.sh [out-dir] [port] [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-screenshots}"
port="${2:-8088}"
keep="${3:-}"
bin="${KAVRO_BIN:-build/bin}"
for p in KAVROVirtualBoard_Net KAVROApp_Net; do
  [ -x "$bin/$p" ] || { echo "build first: bash scripts/test.sh" >&2; exit 1; }
done
mkdir -p "$out"
source scripts/x11.sh
ensure_display "$out/xvfb.log"
# Real windows on the display, whatever platform the caller's environment names (the tests run
# offscreen).
export QT_QPA_PLATFORM=xcb

# Settings of their own, starting in English.
english_settings "$(mktemp -d)"

pids=()
cleanup() {
  if [ -z "$keep" ]; then
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    stop_display
  fi
}
trap cleanup EXIT

"$bin/KAVROVirtualBoard_Net" >"$out/virtualboard.log" 2>&1 &
pids+=($!)
board=$(wait_window '^KAVROVirtualBoard_Network$') || { show_logs "$out"; exit 1; }
xdotool windowmove "$board" 0 0
sleep 0.5
open_board "$board" "$port"
# The board must be what listens on the port; otherwise the tester would open whatever else
# does.
opened=""
for _ in $(seq 1 30); do
  if ss -ltnpH "sport = :$port" | grep -q "pid=${pids[0]},"; then opened=yes; break; fi
  sleep 0.1
done
if [ -z "$opened" ]; then
  holder=$(ss -ltnpH "sport = :$port" | grep -o '(("[^"]*",pid=[0-9]*' | head -1 | sed 's/(("\(.*\)",pid=/\1, pid /' || true)
  if [ -n "$(ss -ltnH "sport = :$port")" ]; then
    echo "demo: the virtual board could not listen on 127.0.0.1:$port: the port is taken${holder:+ (by $holder)}" >&2
  else
    echo "demo: the virtual board did not open on 127.0.0.1:$port (its log: $out/virtualboard.log)" >&2
  fi
  exit 1
fi
echo "demo: virtual board open on 127.0.0.1:$port"

"$bin/KAVROApp_Net" >"$out/tester.log" 2>&1 &
pids+=($!)
tester=$(wait_window '^KAVRO AppVer') || { show_logs "$out"; exit 1; }
xdotool windowmove "$tester" 0 660
sleep 1.5                                                        # the address search
open_card "$tester" 127.0.0.1 "$port"
# The tester's connection must lead to the board started here.
if ! ss -tnpH state established "dport = :$port" | grep -q "pid=${pids[1]},"; then
  echo "demo: the tester did not connect to the virtual board on 127.0.0.1:$port (its log: $out/tester.log)" >&2
  exit 1
fi
if ! ss -tnpH state established "sport = :$port" | grep -q "pid=${pids[0]},"; then
  echo "demo: the tester's connection on port $port does not lead to this virtual board" >&2
  exit 1
fi
echo "demo: tester opened the card"

click_at "$board" 811 145                                        # board: input 5 on
click_at "$tester" 249 374                                       # tester: output 3 on
sleep 1.2
import -window "$board" "$out/demo-board-en.png"
import -window "$tester" "$out/demo-tester-en.png"

click_at "$tester" 812 43; xdotool key Up Return; sleep 0.8      # tester language: Chinese
click_at "$board" 1189 44; xdotool key Down Return; sleep 0.8    # board language: Chinese
import -window "$board" "$out/demo-board-zh.png"
import -window "$tester" "$out/demo-tester-zh.png"
echo "screenshots: $out/demo-board-en.png $out/demo-tester-en.png $out/demo-board-zh.png $out/demo-tester-zh.png"
if [ -n "$keep" ]; then
  echo "demo: the programs keep running on $DISPLAY"
fi
