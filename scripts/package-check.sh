#!/usr/bin/env bash
# Makes a release build of the programs (no tests, no benchmarks; build-release/ unless a folder
# is given), installs it into a prefix of its own (cmake --install) and starts each program
# from there; then builds the Debian package from it, with stripped programs and libraries,
# shows its size, checks with file(1) that everything in it is stripped, checks it with lintian
# (an error that the package's overrides do not explain fails the check), checks that it holds
# what Debian's layout asks for (libraries in the multiarch folder, catalogues in
# /usr/share/<program>/translations, a manual page for every program, copyright, changelog,
# examples), unpacks it into a temporary root and starts each program there too (offscreen, a
# few seconds each): a program that is still running when its time is up has started; one that
# exits early has failed. Each windowed program starts in Chinese and must read its catalogue
# from its share folder (seen with strace, where the machine lets it trace).
# On a CI machine (CI=true, as root), or with KAVRO_PACKAGE_INSTALL=1, it then installs the
# package for real with apt-get, which pulls in what it depends on, starts each program from
# the system's path the same way, checks the desktop entries and icons, and removes it again.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
bash scripts/install-deps.sh >/dev/null
# The libraries go to the multiarch folder, named as Debian's own package builds name it.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_SANITIZE= \
  -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_BENCH=OFF -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" >/dev/null
cmake --build "$build"
failed=0
export QT_QPA_PLATFORM=offscreen

# strace where the machine lets it trace (a container may not).
tracer=()
if command -v strace >/dev/null && strace -f -o /dev/null true 2>/dev/null; then
  tracer=(strace -f --seccomp-bpf -e trace=openat)
else
  echo "note: strace cannot trace here; where the programs read their catalogues is not checked"
fi

# Starts a program for a few seconds: still running when its time is up means it started.
# With a trace file, the files it opened are written to it.
start_check() { # label program log [trace]
  local run=()
  [ -n "${4:-}" ] && run=("${tracer[@]}" -o "$4")
  set +e
  (cd / && "${run[@]}" timeout 4 "$2" >"$3" 2>&1)
  local rc=$?
  set -e
  if [ "$rc" -eq 124 ]; then
    echo "started: $1"
  else
    echo "FAILED to start: $1 (exit $rc)"; cat "$3"; failed=1
  fi
}

# Starts the four programs and the board host from a bin folder ("" for the path). The windowed
# ones start in Chinese (the testers' default, the virtual board's saved choice) and must open
# their catalogue in share/<program>/translations.
start_all() { # label bindir logdir
  local p qm trace bin=${2:+$2/}
  mkdir -p "$3/config/Vastrel"
  printf '[General]\nlanguage=1\n' >"$3/config/Vastrel/KAVROVirtualBoard_Network.conf"
  for p in KAVROVirtualBoard_Net KAVROApp_Net KAVROApp_COM KAVROApp_PCIE; do
    trace=""
    [ ${#tracer[@]} -gt 0 ] && trace="$3/$p.trace"
    XDG_CONFIG_HOME="$3/config" start_check "$p ($1)" "$bin$p" "$3/$p.log" "$trace"
    [ -n "$trace" ] || continue
    qm=${p}_zh_CN.qm
    [ "$p" = KAVROVirtualBoard_Net ] && qm=KAVROVirtualBoard_CN.qm
    if grep -Eq "/share/$p/translations/$qm\", O_RDONLY[^)]*\) = [0-9]+" "$trace"; then
      echo "catalogue: $p ($1) reads share/$p/translations/$qm"
    else
      echo "FAILED: $p ($1) did not read share/$p/translations/$qm"; failed=1
      grep '\.qm"' "$trace" || true
    fi
  done
  local line
  line=$(tail -f /dev/null | timeout 4 "${bin}kavro-board-host" --port 0 --no-udp | head -1 || true)
  case "$line" in
    listening*) echo "started: kavro-board-host ($1)" ;;
    *) echo "FAILED to start: kavro-board-host ($1)"; failed=1 ;;
  esac
  # kavro-modbus likewise, in front of the in-process PCIe card.
  timeout 3 "${bin}kavro-modbus" --pcie 0 --listen 127.0.0.1:0 --require-cards \
    >"$3/kavro-modbus.log" 2>&1 || true
  if grep -q '^listening 127.0.0.1:' "$3/kavro-modbus.log"; then
    echo "started: kavro-modbus ($1)"
  else
    echo "FAILED to start: kavro-modbus ($1)"; failed=1
  fi
  # kavro-test finds the board library it loads at run time beside it or through its RPATH.
  if timeout 20 "${bin}kavro-test" --pcie 0 selftest --wired >"$3/kavro-test.log" 2>&1; then
    echo "passed: kavro-test --pcie 0 selftest --wired ($1)"
  else
    echo "FAILED: kavro-test --pcie 0 selftest --wired ($1)"; cat "$3/kavro-test.log"; failed=1
  fi
}

# cmake --install into a prefix of its own: programs, catalogues and libraries, run from there.
prefix=$(mktemp -d)
cmake --install "$build" --prefix "$prefix" >/dev/null
# What Debian's layout asks for, in the install prefix and in the package alike.
layout_check() { # label root
  local f
  for f in share/KAVROVirtualBoard_Net/translations/KAVROVirtualBoard_CN.qm \
           share/KAVROVirtualBoard_Net/translations/KAVROVirtualBoard_en.qm \
           share/KAVROApp_Net/translations/KAVROApp_Net_zh_CN.qm \
           share/KAVROApp_COM/translations/KAVROApp_COM_zh_CN.qm \
           share/KAVROApp_PCIE/translations/KAVROApp_PCIE_zh_CN.qm \
           "lib/$multiarch/libKAVRO_Net.so.1" "lib/$multiarch/libKAVRO.so.1" \
           "lib/$multiarch/libKAVRO_PCIE.so.1" bin/kavro-test bin/kavro-modbus \
           lib/python3/dist-packages/kavro/__init__.py \
           lib/python3/dist-packages/kavro/pytest_plugin.py \
           share/doc/kavro-toolset/copyright share/doc/kavro-toolset/changelog.gz \
           share/doc/kavro-toolset/examples/example.yaml share/doc/kavro-toolset/examples/wired.yaml; do
    [ -e "$2/$f" ] || { echo "FAILED: $1 has no $f"; failed=1; }
  done
  for f in "$2"/bin/*; do
    [ -e "$2/share/man/man1/${f##*/}.1.gz" ] || { echo "FAILED: $1 has no manual page of ${f##*/}"; failed=1; }
  done
  if compgen -G "$2/bin/*.qm" >/dev/null || compgen -G "$2/lib/libKAVRO*" >/dev/null; then
    echo "FAILED: $1 still has catalogues in bin/ or libraries in lib/"; failed=1
  fi
}
layout_check "cmake --install" "$prefix"
for p in KAVROVirtualBoard_Net KAVROApp_Net KAVROApp_COM KAVROApp_PCIE; do
  if ldd "$prefix/bin/$p" | grep -q "libKAVRO.*$(realpath "$build")"; then
    echo "FAILED: $p takes its board library from the build tree"; failed=1
  fi
done
start_all "install prefix" "$prefix/bin" "$prefix"
rm -rf "$prefix"

(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/kavro-toolset_*.deb | head -1)
echo "package: $deb, $(du -k "$deb" | cut -f1) KB"
root=$(mktemp -d)
dpkg-deb -x "$deb" "$root"
layout_check "the package" "$root/usr"
version=$(dpkg-deb -f "$deb" Version)
logged=$(dpkg-parsechangelog -l packaging/changelog -S Version)
if [ "$logged" != "$version" ]; then
  echo "FAILED: packaging/changelog's latest entry is $logged, the package is $version"; failed=1
fi
# lintian, with the package's own overrides (each explained in packaging/lintian-overrides).
set +e
lintian_out=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1)
lintian_rc=$?
set -e
[ -n "$lintian_out" ] && printf '%s\n' "$lintian_out" | sed 's/^/lintian: /'
if [ "$lintian_rc" -ne 0 ]; then
  echo "FAILED: lintian reports errors (exit $lintian_rc)"; failed=1
else
  echo "lintian: no errors"
fi
for f in "$root"/usr/bin/* "$root"/usr/lib/*/libKAVRO*.so* "$root"/usr/lib/libKAVRO*.so*; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  case "$f" in *.qm) continue ;; esac
  desc=$(file -b "$f")
  case "$desc" in
    *", stripped"*) echo "stripped: ${f#"$root"} ($(du -k "$f" | cut -f1) KB)" ;;
    *) echo "FAILED: not stripped: ${f#"$root"}: $desc"; failed=1 ;;
  esac
done
start_all "unpacked package" "$root/usr/bin" "$root"
rm -rf "$root"

if [ "${KAVRO_PACKAGE_INSTALL:-}" = 1 ] || { [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; }; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get install -y -q "$(realpath "$deb")" >/dev/null
  echo "installed: $(dpkg-query -W -f='${Package} ${Version}' kavro-toolset)"
  for p in KAVROVirtualBoard_Net KAVROApp_Net KAVROApp_COM KAVROApp_PCIE; do
    icon=$(sed -n 's/^Icon=//p' "/usr/share/applications/$p.desktop" 2>/dev/null || true)
    if [ -z "$icon" ] || [ ! -f "/usr/share/icons/hicolor/48x48/apps/$icon.png" ]; then
      echo "FAILED: desktop entry or icon of $p"; failed=1
    fi
  done
  logs=$(mktemp -d)
  start_all "installed, from the path" "" "$logs"
  if command -v tshark >/dev/null && tshark -G protocols 2>/dev/null | grep -q "kavro_cfg"; then
    echo "tshark loads the installed dissector"
  elif command -v tshark >/dev/null; then
    echo "FAILED: tshark does not load the installed dissector"; failed=1
  fi
  "${sudo_cmd[@]}" apt-get purge -y -q kavro-toolset >/dev/null
  rm -rf "$logs"
fi
exit "$failed"
