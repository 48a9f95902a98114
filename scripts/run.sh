#!/usr/bin/env bash
# The main job: builds everything, starts the virtual board and the network tester side by
# side, opens the board on 127.0.0.1:8088 and the card in the tester through their windows.
# With a display the programs stay open for you; without one they run under Xvfb, and
# screenshots of both windows are saved in screenshots/.
# When another program holds 8088, the board takes a free port instead and says which.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/build-config.sh
configure_build build >/dev/null
cmake --build build -j "$(nproc)"

port=8088
if [ -n "$(ss -ltnH "sport = :$port")" ]; then
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  echo "run: port 8088 is taken by another program; the virtual board uses port $port instead"
fi

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec bash scripts/demo.sh screenshots "$port" --keep
fi
echo "run: no display; running both programs under Xvfb"
bash scripts/demo.sh screenshots "$port"
