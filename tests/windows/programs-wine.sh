#!/usr/bin/env bash
# The Windows programs under Wine on Xvfb, against the Linux ones over 127.0.0.1, driven with
# xdotool and judged by the colour of their lamps, their titles, the registry and the files they
# write:
#  - KAVROVirtualBoard_Net.exe keeps its language in the registry (native settings) and serves
#    the Linux KAVROApp_Net: the tester connects, and an input clicked on the board lights the
#    tester's lamp; its Chinese texts come from the catalogue beside the .exe;
#  - KAVROApp_Net.exe opens a card on the Linux kavro-board-host, an input set on the host
#    lights its lamp, its title shows the board library's version read from the DLL's resource,
#    and its KAVRO.cfg lands in the per-user configuration folder Qt gives on Windows; its
#    Chinese texts render.
# Chinese glyphs come from the system's fonts-wqy-microhei, which Wine finds through fontconfig.
# Usage: programs-wine.sh WINDOWS_BIN LINUX_BIN SCREENSHOT_DIR   (WINEPREFIX set by the caller)
set -euo pipefail
win_bin="$(cd "$1" && pwd)"
linux_bin="$(cd "$2" && pwd)"
shots="$3"
src="$(cd "$(dirname "$0")/../.." && pwd)"
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
: "${WINEPREFIX:?the caller sets up the Wine prefix}"
mkdir -p "$shots"
work=$(mktemp -d)
source "$src/scripts/x11.sh"
unset DISPLAY
export QT_QPA_PLATFORM=xcb
ensure_display
# Wine's desktop takes its size from the display it starts on: one left running by programs
# run without a display (the test suites) would hold every window to 1024 x 768.
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true

pids=()
cleanup() {
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 30 "$log" >&2; }
    done
  fi
  exec {host_fd}>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  stop_display
  rm -rf "$work"
}
trap cleanup EXIT

slow_wait_window() { # name pattern: Wine starts slowly the first time
  local i id
  for i in $(seq 1 300); do
    id=$(xdotool search --name "$1" 2>/dev/null | head -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  echo "window '$1' did not appear" >&2
  return 1
}
registry_language() {
  "$wine" reg query 'HKCU\Software\Vastrel\KAVROVirtualBoard_Network' /v language 2>/dev/null |
    tr -d '\r' | sed -n 's/.*REG_DWORD *//p'
}
title_has() { case "$(xdotool getwindowname "$1")" in *"$2"*) return 0 ;; esac; return 1; }
file_has() { [ -f "$1" ] && grep -q "$2" "$1"; }

lit=00ff00        # a lit lamp, the tester's and the board's
grey=989898       # the tester's lamp, off
# Below the range the system hands out to outgoing connections (32768 and up).
port=$((20000 + RANDOM % 12000))
wine_user_dir="$WINEPREFIX/drive_c/users/$(whoami)"

# --- The virtual board under Wine, serving the Linux tester. ---
"$wine" reg delete 'HKCU\Software\Vastrel\KAVROVirtualBoard_Network' /f >/dev/null 2>&1 || true
(cd "$win_bin" && exec "$wine" KAVROVirtualBoard_Net.exe) >"$work/board.log" 2>&1 &
pids+=($!)
board=$(slow_wait_window '^KAVROVirtualBoard_Network$')
sleep 1
registry_becomes() { # value
  local i
  for i in $(seq 1 25); do
    [ "$(registry_language)" = "$1" ] && return 0
    sleep 0.2
  done
  echo "  the registry says language '$(registry_language)'" >&2
  return 1
}
check "the board's language lands in the registry at its first start" registry_becomes 0x0
click_at "$board" 150 44; xdotool key End Return; sleep 0.3   # address: the last, 127.0.0.1
click_at "$board" 325 44; xdotool key ctrl+a type "$port"
click_at "$board" 399 44; sleep 1                             # Open

export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME/KAVROApp_Net"
printf '[Language]\nCurLan=1\n' >"$XDG_CONFIG_HOME/KAVROApp_Net/KAVRO.cfg"
"$linux_bin/KAVROApp_Net" >"$work/linux-tester.log" 2>&1 &
pids+=($!)
tester=$(slow_wait_window '^KAVRO AppVer')
xdotool windowmove "$tester" 0 660
sleep 1
open_card "$tester" 127.0.0.1 "$port" 1
check "the Linux tester connects to the board under Wine" \
  pixel_becomes "$tester" 465 122 "$lit" 50
click_at "$board" 811 161
check "an input clicked on the board under Wine lights the Linux tester's lamp 5" \
  pixel_becomes "$tester" 390 210 "$lit" 50
check "the Linux tester's lamp 4 stays off" pixel_becomes "$tester" 320 210 "$grey" 50
import -window root "$shots/virtualboard-wine-serving-linux-tester.png"

# Language: the combo's list, then its second entry (Chinese). Qt writes native settings when
# it syncs them, a moment later; a list that was not open yet is opened again.
switch_board_language() {
  local attempt i
  for attempt in 1 2 3; do
    click_at "$board" 1194 44; sleep 1
    click_at "$board" 1185 139
    for i in $(seq 1 25); do
      [ "$(registry_language)" = 0x1 ] && return 0
      sleep 0.2
    done
  done
  echo "  the registry says language $(registry_language)" >&2
  return 1
}
check "the board's language switch lands in the registry" switch_board_language
import -window "$board" "$shots/virtualboard-wine-chinese.png"
kill "${pids[@]}" 2>/dev/null || true
pids=()
"$wine" reg delete 'HKCU\Software\Vastrel\KAVROVirtualBoard_Network' /f >/dev/null 2>&1 || true
sleep 1

# --- The tester under Wine, on a card of the Linux host. ---
mkfifo "$work/host.in"
"$linux_bin/kavro-board-host" --port "$port" --no-udp <"$work/host.in" >"$work/host.log" 2>&1 &
pids+=($!)
exec {host_fd}>"$work/host.in"
rm -rf "$wine_user_dir/AppData/Local/KAVROApp_Net"
(cd "$win_bin" && exec "$wine" KAVROApp_Net.exe) >"$work/tester.log" 2>&1 &
pids+=($!)
wtester=$(slow_wait_window '^KAVRO AppVer')
sleep 1
check "the tester's title shows the library's version from its resource" \
  title_has "$wtester" "DllVer:1.0.0.0"
click_at "$wtester" 110 43; xdotool key ctrl+a type 127.0.0.1
click_at "$wtester" 288 43; xdotool key ctrl+a type "$port"
click_at "$wtester" 355 43; sleep 1
check "the tester under Wine connects to the Linux host" pixel_becomes "$wtester" 465 145 "$lit" 50
echo "in 5 1" >&"$host_fd"
check "an input set on the Linux host lights lamp 5 of the tester under Wine" \
  pixel_becomes "$wtester" 390 232 "$lit" 50
check "its lamp 4 stays off" pixel_becomes "$wtester" 319 232 "$grey" 50
import -window "$wtester" "$shots/tester-wine-linux-host.png"
check "the tester's KAVRO.cfg is in the per-user configuration folder" \
  file_has "$wine_user_dir/AppData/Local/KAVROApp_Net/KAVRO.cfg" "Port=$port"

echo "screenshots: $shots"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
