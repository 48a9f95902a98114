# Helpers for scripts that drive the programs on an X display. Source it; do not run it.

# Uses $DISPLAY when it works, otherwise starts Xvfb on a display number it picks itself
# (so that several runs never race for one) and exports it. The server's own messages go to the
# file named, if one is.
ensure_display() { # [log-file]
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    return 0
  fi
  local numberfile i n
  numberfile=$(mktemp)
  # -noreset: by default the server starts over when its last client leaves, and a client
  # still connecting at that moment (the program started right after the xdpyinfo below) is
  # cut off and fails with "could not connect to display".
  Xvfb -displayfd 3 -screen 0 1920x1300x24 -nolisten tcp -noreset 3>"$numberfile" \
    >"${1:-/dev/null}" 2>&1 &
  XVFB_PID=$!
  for i in $(seq 1 100); do
    n=$(head -n1 "$numberfile" 2>/dev/null || true)
    if [ -n "$n" ]; then
      export DISPLAY=":$n"
      if xdpyinfo >/dev/null 2>&1; then
        rm -f "$numberfile"
        return 0
      fi
    fi
    sleep 0.1
  done
  rm -f "$numberfile"
  echo "no X display could be started" >&2
  return 1
}

# Ends the Xvfb that ensure_display started, if it started one, and waits until it is gone, so
# that the next run's server never starts beside one that is still shutting down.
stop_display() {
  [ -n "${XVFB_PID:-}" ] || return 0
  local pid="$XVFB_PID" i
  unset XVFB_PID
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    # Until it is waited for, an ended child of this shell stays in the table as a zombie.
    case "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" in '' | Z) break ;; esac
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Waits for a window whose name matches $1 exactly and prints its id; a loaded machine may take
# a while to start a program.
wait_window() {
  local i id
  for i in $(seq 1 300); do
    id=$(xdotool search --name "$1" 2>/dev/null | head -1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  echo "window '$1' did not appear" >&2
  return 1
}

# Clicks at window-relative coordinates.
click_at() { # window x y
  xdotool mousemove --window "$1" "$2" "$3" click 1
  sleep 0.15
}

# Settings of the programs' own in a folder of the run's, both starting in English, so that no
# user's settings are read or written and the click positions hold.
english_settings() { # folder
  export XDG_CONFIG_HOME="$1"
  mkdir -p "$XDG_CONFIG_HOME/Vastrel" "$XDG_CONFIG_HOME/KAVROApp_Net"
  printf '[General]\nlanguage=0\n' >"$XDG_CONFIG_HOME/Vastrel/KAVROVirtualBoard_Network.conf"
  printf '[Language]\nCurLan=1\n' >"$XDG_CONFIG_HOME/KAVROApp_Net/KAVRO.cfg"
}

# A test of the programs in real windows: a display of its own, Qt's X platform whatever the
# caller named, and English settings in the run's folder.
start_x_test() { # work-folder
  unset DISPLAY
  export QT_QPA_PLATFORM=xcb
  ensure_display "$1/xvfb.log"
  english_settings "$1/config"
}

# Ends what such a test started: the processes named, and the display if it started one.
stop_x_test() { # pid...
  local p
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  stop_display
}

# The end of every log in a folder, on standard error: what a failed run leaves to read.
show_logs() { # folder
  local log
  for log in "$1"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 40 "$log" >&2; }
  done
  return 0
}

# Where the programs' controls lie, said once for every script that drives them.

# The virtual board: its last address (127.0.0.1, listed last), the port, then Open.
open_board() { # window port
  click_at "$1" 165 44; xdotool key End Return; sleep 0.2
  click_at "$1" 333 44; xdotool key ctrl+a type "$2"
  click_at "$1" 408 44; sleep 0.5
}

# The network tester: address and port typed, then Open; settle is how long to wait after.
open_card() { # window address port [settle-seconds]
  click_at "$1" 120 43; xdotool key ctrl+a type "$2"
  click_at "$1" 297 43; xdotool key ctrl+a type "$3"
  click_at "$1" 368 43; sleep "${4:-1.5}"
}

# Counts checks: check NAME COMMAND... prints "PASS   : NAME" or "FAIL!  : NAME".
passed=0
failed=0
check() { # name condition-command...
  local name=$1
  shift
  if "$@"; then
    echo "PASS   : $name"
    passed=$((passed + 1))
  else
    echo "FAIL!  : $name"
    failed=$((failed + 1))
  fi
}

# The colour at x,y of a window, as rrggbb.
pixel() { # window x y
  local shot
  shot=$(mktemp --suffix=.png)
  import -window "$1" "$shot"
  convert "$shot" -format '%[hex:p{'"$2"','"$3"'}]' info: | cut -c1-6 | tr 'A-F' 'a-f'
  rm -f "$shot"
}

# Waits for a pixel to take a colour: 3 s, or as many tenths of a second as given.
pixel_becomes() { # window x y colour [tenths]
  local i
  for i in $(seq 1 "${5:-30}"); do
    [ "$(pixel "$1" "$2" "$3")" = "$4" ] && return 0
    sleep 0.1
  done
  echo "  pixel $2,$3 is $(pixel "$1" "$2" "$3"), not $4" >&2
  return 1
}
