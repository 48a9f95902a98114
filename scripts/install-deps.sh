#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Idempotent and non-interactive; works as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-dev
  qtbase5-dev qttools5-dev qttools5-dev-tools libqt5serialport5-dev
  libasio-dev libcli11-dev libyaml-cpp-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libmodbus-dev
  xvfb xdotool x11-utils imagemagick fonts-wqy-microhei socat
  g++-mingw-w64-x86-64 file dpkg-dev wine64 zip unzip nsis autoconf automake libtool
  tshark tcpdump sigrok-cli python3 python3-junitparser python3-pytest python3-setuptools python3-pip python3-venv
  python3-pymodbus python3-serial-asyncio mbpoll
  lintian help2man strace
  libcpp-httplib-dev nlohmann-json3-dev chromium nodejs
)
# npm where node has none of its own (NodeSource's nodejs brings one and conflicts with Debian's).
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer it before it asks.
echo "wireshark-common wireshark-common/install-setuid boolean false" | "${sudo_cmd[@]}" debconf-set-selections
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
