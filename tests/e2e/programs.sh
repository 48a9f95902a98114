#!/usr/bin/env bash
# The real programs as separate processes under Xvfb, driven with xdotool and judged by the
# colour of their lamps in screenshots:
#  - an input clicked on the board lights the tester's input lamp,
#  - an output clicked in the tester lights the board's output LED,
#  - both programs switch language while the card is open, keeping typed fields and titles,
#  - an output clicked while the link is down stays off and the panel says why,
#  - closing the board turns the tester's link lamp grey within about a second, and opening it
#    again turns it green.
# Usage: programs.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin="$1"
src="$2"
# Below the range the system hands out to outgoing connections (32768 and up).
port=$((20000 + RANDOM % 12000))
work=$(mktemp -d)
source "$src/scripts/x11.sh"
# Real windows on a display of its own, whatever the other tests use.
start_x_test "$work"

pids=()
cleanup() {
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    show_logs "$work"
  fi
  stop_x_test "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT

title_is() { [ "$(xdotool getwindowname "$1")" = "$2" ]; }
title_becomes() {
  local i
  for i in $(seq 1 30); do
    title_is "$1" "$2" && return 0
    sleep 0.1
  done
  echo "  title is '$(xdotool getwindowname "$1")'" >&2
  return 1
}

lit_board=00ff00      # the board's lit LED
lit_tester=00ff00     # the tester's lamp, on
grey_tester=989898    # the tester's lamp, off

"$bin/KAVROVirtualBoard_Net" >"$work/board.log" 2>&1 &
pids+=($!)
board=$(wait_window '^KAVROVirtualBoard_Network$')
xdotool windowmove "$board" 0 0
sleep 0.5
open_board "$board" "$port"

"$bin/KAVROApp_Net" >"$work/tester.log" 2>&1 &
pids+=($!)
tester=$(wait_window '^KAVRO AppVer')
xdotool windowmove "$tester" 0 660
sleep 1.5
open_card "$tester" 127.0.0.1 "$port"

check "tester shows the card connected" pixel_becomes "$tester" 465 122 "$lit_tester"

click_at "$board" 811 145
check "input clicked on the board lights the tester's input lamp 5" \
  pixel_becomes "$tester" 390 210 "$lit_tester"
check "the tester's input lamp 4 stays off" pixel_becomes "$tester" 320 210 "$grey_tester"

click_at "$tester" 249 374
check "output clicked in the tester lights the board's output LED 3" \
  pixel_becomes "$board" 527 394 "$lit_board"

# A pulse train typed in, then both languages switched: the fields keep what was typed (output
# 2, not the form's output 0), the titles their versions and identity, the board its port.
click_at "$tester" 766 151; xdotool key ctrl+a type 2        # port
click_at "$tester" 621 181                                   # positive polarity
click_at "$tester" 766 211; xdotool key ctrl+a type 3        # pulses
click_at "$tester" 766 242; xdotool key ctrl+a type 700      # set time
click_at "$tester" 766 273; xdotool key ctrl+a type 700      # clear time
click_at "$tester" 766 304; xdotool key ctrl+a type 0        # lead time
board_title=$(xdotool getwindowname "$board")
click_at "$tester" 812 43; xdotool key Up Return
sleep 0.8
check "the tester keeps its versions in the title after a switch" \
  bash -c "xdotool getwindowname $tester | grep -q '^KAVRO AppVer:'"
click_at "$board" 1189 44; xdotool key Down Return
sleep 0.5
check "the board keeps its identity in the title after a switch" \
  title_becomes "$board" "$board_title"
check "the tester's lamps keep their state after the switch" \
  pixel_becomes "$tester" 390 210 "$lit_tester"
click_at "$tester" 773 347                                   # Start
check "the pulse train sets the board's output 2" pixel_becomes "$board" 385 394 "$lit_board"
check "and the tester's output lamp 2" pixel_becomes "$tester" 180 374 "$lit_tester"
check "the train's clear phase shows in the tester" pixel_becomes "$tester" 180 374 "$grey_tester"

click_at "$board" 386 44   # Close (the Chinese caption sits a little to the left)
check "closing the board shows the tester disconnected" \
  pixel_becomes "$tester" 465 122 "$grey_tester"
# An output clicked while the link is down: the write fails, the lamp goes back and the panel
# says why.
click_at "$tester" 390 374
sleep 0.3
check "a failed write leaves the output lamp off" pixel_becomes "$tester" 390 374 "$grey_tester"
shot="$work/failed-write.png"
import -window "$tester" "$shot"
[ -n "${KAVRO_DOCS_SHOT:-}" ] && cp "$shot" "$KAVRO_DOCS_SHOT"
# The text is red: some of the strip under the lamps turned red.
red_text() {
  convert "$shot" -crop 560x22+20+536 -fx '(r>0.5 && g<0.3 && b<0.3) ? 1 : 0' -format '%[fx:mean>0]' info: | grep -q 1
}
check "the panel shows why the write failed" red_text
# The board opens again on the port it had: the switch left it there.
click_at "$board" 386 44
check "opening the board again brings the tester's link back" \
  pixel_becomes "$tester" 465 122 "$lit_tester"
check "the failed output stays off on the board" \
  bash -c "[ \"\$(source '$src/scripts/x11.sh'; pixel $board 811 394)\" != $lit_board ]"
check "and in the tester" pixel_becomes "$tester" 390 374 "$grey_tester"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
