#!/usr/bin/env bash
# The network tester's link line and link window as a user meets them: the real program under
# Xvfb on a wired card of kavro-board-host, driven with xdotool and judged by colours:
#  - the card's line shows in the corner of the tab bar once the card is open,
#  - Link… opens the card's window, whose histogram fills while the loop-output test runs,
#  - frames the host garbles turn the window's fault counts red, and Reset clears them.
# KAVRO_DOCS_SHOTS names a folder for pictures of the tester and the window.
# Usage: linkwindow.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin="$1"
src="$2"
work=$(mktemp -d)
source "$src/scripts/x11.sh"
start_x_test "$work"

pids=()
cleanup() {
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    show_logs "$work"
  fi
  exec 3>&- || true
  stop_x_test "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT

# The host reads its control lines from a FIFO this script holds open.
mkfifo "$work/host.in"
"$bin/kavro-board-host" --port 0 --no-udp --scenario "$src/tests/cli/scenarios/wired.yaml" \
  <"$work/host.in" >"$work/host.log" 2>&1 &
pids+=($!)
exec 3>"$work/host.in"
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/host.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "kavro-board-host did not listen" >&2; exit 1; }

# How many pixels of a window (or of a part, WxH+X+Y) are near a colour.
pixels_of() { # window colour [geometry]
  local shot
  shot=$(mktemp --suffix=.png)
  import -window "$1" "$shot"
  [ -n "${3:-}" ] && convert "$shot" -crop "$3" +repage "$shot"
  convert "$shot" -fuzz 12% -fill black +opaque "$2" -fill white -opaque "$2" \
    -format '%[fx:int(mean*w*h+0.5)]' info:
  rm -f "$shot"
}
some_pixels() { [ "$(pixels_of "$@")" -gt 0 ]; }
no_pixels() { [ "$(pixels_of "$@")" -eq 0 ]; }
# Waits up to 3 s for a check to hold.
becomes() {
  local i
  for i in $(seq 1 30); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

text=rgb\(0,0,0\)        # the line's text
bar=rgb\(58,118,178\)    # the histogram's bars
fault=rgb\(200,0,0\)     # a fault that was counted
corner=400x22+300+77      # where the line stands in the tester's window

"$bin/KAVROApp_Net" >"$work/tester.log" 2>&1 &
pids+=($!)
tester=$(wait_window '^KAVRO AppVer')
xdotool windowmove "$tester" 0 0
sleep 1.5
open_card "$tester" 127.0.0.1 "$port"
check "the card's line shows beside its tab" becomes some_pixels "$tester" "$text" "$corner"

click_at "$tester" 719 452 # the loop-output test's Start
sleep 1
click_at "$tester" 812 88 # Link…
link=$(wait_window '^Link health')
xdotool windowmove "$link" 0 600
sleep 1.2
check "the histogram shows the loop's writes" becomes some_pixels "$link" "$bar"
check "no fault is counted on a healthy link" no_pixels "$link" "$fault"

echo "fault 0 corrupt 4" >&3
sleep 1.5
echo "fault 0 off" >&3
check "garbled frames turn the fault counts red" becomes some_pixels "$link" "$fault"
sleep 1
if [ -n "${KAVRO_DOCS_SHOTS:-}" ]; then
  import -window "$tester" "$KAVRO_DOCS_SHOTS/tester-link-line.png"
  import -window "$link" "$KAVRO_DOCS_SHOTS/tester-link-window.png"
fi

click_at "$tester" 719 452 # Stop
geometry=$(xdotool getwindowgeometry "$link" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\)/\1 \2/p')
height=${geometry#* }
click_at "$link" 50 $((height - 22)) # Reset
check "Reset clears the fault counts" becomes no_pixels "$link" "$fault"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
