#!/usr/bin/env bash
# The parts without Qt for Windows, cross-built with Debian's MinGW-w64 (posix threads) into a
# build folder of their own (build-windows/ unless one is given), and proven under Wine:
#   - the three board libraries, each a DLL with a version resource 1.0.0.0 that exports exactly
#     the functions of kavro_iolb.h (checked with objdump), kavro-board-host.exe and
#     kavro-test.exe;
#   - the GoogleTest suites of the rooms without Qt, run under wine64 through CTest; the library
#     tests that need a card start kavro-board-host.exe under Wine beside them;
#   - kavro-test.exe under Wine against the Linux kavro-board-host, and the Linux kavro-test
#     against kavro-board-host.exe under Wine, over 127.0.0.1 (the Linux programs come from
#     KAVRO_LINUX_BIN when given, else they are built here into build/, configured as
#     scripts/test.sh configures it);
#   - kavro-windows.zip: the programs and libraries, stripped, with the MinGW runtime DLLs;
#   - kavro-setup-VERSION-x64.exe, the installer (packaging/windows/), installed, upgraded and
#     uninstalled under Wine by tests/windows/installer-wine.sh.
# Third-party code for MinGW: GoogleTest from Debian's googletest sources, yaml-cpp and libmodbus
# built once from Debian's source packages (apt-get source), the header-only Asio and CLI11 from their
# Debian packages. Nothing else is downloaded.
#
# With a Qt 5.15 for MinGW (--qt FOLDER or --qt ARCHIVE.tar.gz, or KAVRO_QT_MINGW; how to make
# one: ../shared/toolchains/qt5-mingw/README.md, or ask whoever keeps the project's toolchains),
# the four Qt programs are built too, with their catalogues (Debian's lrelease), a version
# resource each and what they need to start beside them; the panel's and the shell's QtTest
# suites run under Wine, and tests/windows/programs-wine.sh runs the programs under Wine on Xvfb
# against Linux ones. Without one, those steps say how to get one and are left out.
#   windows-build.sh [--qt FOLDER|ARCHIVE] [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
src_root="$PWD"
qt_given="${KAVRO_QT_MINGW:-}"
if [ "${1:-}" = "--qt" ]; then
  qt_given="${2:?--qt needs a folder or an archive}"
  shift 2
fi
build="${1:-build-windows}"
bash scripts/install-deps.sh >/dev/null
linux_bin="${KAVRO_LINUX_BIN:-}"
linux_programs=(kavro-board-host kavro-test)
if [ -n "$qt_given" ]; then
  linux_programs+=(KAVROApp_Net KAVROVirtualBoard_Net)
fi
if [ -z "$linux_bin" ]; then
  # The Wine tests talk to Linux programs: built here, in the folder the tests use, configured
  # alike so that neither build undoes the other.
  echo "== the Linux programs the Wine tests talk to (build/) =="
  source scripts/build-config.sh
  configure_build build >/dev/null
  cmake --build build -j "$(nproc)" --target "${linux_programs[@]}"
  linux_bin=build/bin
fi
mkdir -p "$build"
root="$(cd "$build" && pwd)"
deps="$root/deps"
mingw=x86_64-w64-mingw32
failed=0

# Header-only libraries in a folder of their own, so that no Linux system header reaches the
# cross build.
# Copied with their time stamps, so that a second run finds nothing to rebuild.
mkdir -p "$deps/include"
for h in asio asio.hpp CLI; do
  if ! diff -rq "/usr/include/$h" "$deps/include/$h" >/dev/null 2>&1; then
    rm -rf "${deps:?}/include/$h"
    cp -r --preserve=timestamps "/usr/include/$h" "$deps/include/"
  fi
done

# Qt for MinGW: a folder as it is, an archive unpacked once into the build folder.
qt=""
if [ -n "$qt_given" ]; then
  if [ -d "$qt_given" ] && [ -f "$qt_given/lib/cmake/Qt5/Qt5Config.cmake" ]; then
    qt="$(cd "$qt_given" && pwd)"
  elif [ -f "$qt_given" ]; then
    stamp="$root/qt5-mingw/.from-$(basename "$qt_given")-$(stat -c %s "$qt_given")"
    if [ ! -f "$stamp" ]; then
      echo "== unpacking $(basename "$qt_given") =="
      rm -rf "$root/qt5-mingw"
      tar xzf "$qt_given" -C "$root"
      touch "$stamp"
    fi
    qt="$root/qt5-mingw"
  fi
  if [ -z "$qt" ] || [ ! -f "$qt/lib/cmake/Qt5/Qt5Config.cmake" ]; then
    echo "windows-build: $qt_given is not a Qt 5.15 for MinGW (no lib/cmake/Qt5/Qt5Config.cmake)" >&2
    exit 2
  fi
else
  echo "windows-build: no Qt for MinGW given (--qt FOLDER|ARCHIVE): the Qt programs are left out."
  echo "  Qt 5.15 for Windows is not packaged by Debian. The project's toolchains folder keeps a"
  echo "  build of it made from Debian's qtbase source with Debian's MinGW, with a README on how to"
  echo "  rebuild it (about 50 minutes on 2 cores); pass that archive or its unpacked folder."
fi

# Debian's source package of a library, unpacked with Debian's patches applied into a work
# folder; prints the source tree's path. Only Debian's archive is asked.
debian_source() { # package work-folder
  local package=$1 work=$2 tree patch
  rm -rf "$work"
  mkdir -p "$work/lists/partial"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' \
    >"$work/debian-src.sources"
  local apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work"
                  -o "Dir::State::Lists=$work/lists" -o Debug::NoLocking=1)
  apt-get "${apt_opts[@]}" update -q >/dev/null
  (cd "$work" && apt-get "${apt_opts[@]}" source --download-only "$package" >/dev/null 2>&1)
  (cd "$work" && tar xf "${package}"_*.orig.tar.* && tar xf "${package}"_*.debian.tar.*)
  tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "${package}-*" | head -1)
  if [ -f "$work/debian/patches/series" ]; then
    while read -r patch; do
      [ -n "$patch" ] && patch --batch -d "$tree" -p1 -s <"$work/debian/patches/$patch"
    done <"$work/debian/patches/series"
  fi
  echo "$tree"
}

# yaml-cpp from Debian's source package with Debian's patches, built once per build folder.
if [ ! -f "$deps/lib/libyaml-cpp.a" ]; then
  echo "== yaml-cpp for MinGW, from Debian's source package =="
  work="$root/yaml-cpp-src"
  tree=$(debian_source yaml-cpp "$work")
  cmake -S "$tree" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$src_root/cmake/mingw-w64-x86_64.cmake" \
    -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF \
    -DYAML_BUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  cmake --build "$work/build" >/dev/null
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
fi

# libmodbus likewise, for kavro-modbus.exe: a static library with its pkg-config file.
if [ ! -f "$deps/lib/libmodbus.a" ]; then
  echo "== libmodbus for MinGW, from Debian's source package =="
  work="$root/libmodbus-src"
  tree=$(debian_source libmodbus "$work")
  (cd "$tree" && ./autogen.sh >/dev/null 2>&1 &&
    ./configure --host=$mingw --prefix="$deps" --enable-static --disable-shared \
      --disable-tests --without-documentation >/dev/null &&
    make -j "$(nproc)" install >/dev/null)
  rm -rf "$work"
fi

echo "== build =="
# pkg-config's answers are asked again each time (-U), so that none a build folder kept from
# before the toolchain confined pkg-config to the MinGW roots survives.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -U '__pkg_config_checked_*' \
  -DCMAKE_TOOLCHAIN_FILE="$src_root/cmake/mingw-w64-x86_64.cmake" \
  -DKAVRO_MINGW_ROOTS="$deps${qt:+;$qt}" -DKAVRO_WITH_QT="$([ -n "$qt" ] && echo ON || echo OFF)" \
  -DKAVRO_BUILD_BENCH=OFF -DKAVRO_SANITIZE= \
  -DASIO_INCLUDE_DIR="$deps/include" -DCLI11_INCLUDE_DIR="$deps/include" >/dev/null
cmake --build "$build"

# The MinGW runtime the programs need, beside them.
runtime=(/usr/lib/gcc/$mingw/12-posix/libstdc++-6.dll /usr/lib/gcc/$mingw/12-posix/libgcc_s_seh-1.dll
         /usr/$mingw/lib/libwinpthread-1.dll)
cp "${runtime[@]}" "$root/bin/"
# And Qt's: its libraries, the platform plugins (qwindows for windows, qoffscreen for the
# tests), the Windows style and the icon reader.
qt_dlls=(Qt5Core.dll Qt5Gui.dll Qt5Widgets.dll Qt5Network.dll Qt5SerialPort.dll)
qt_plugins=(platforms/qwindows.dll platforms/qoffscreen.dll styles/qwindowsvistastyle.dll
            imageformats/qico.dll)
if [ -n "$qt" ]; then
  for f in "${qt_dlls[@]}" Qt5Test.dll; do cp "$qt/bin/$f" "$root/bin/"; done
  for f in "${qt_plugins[@]}"; do
    mkdir -p "$root/bin/$(dirname "$f")"
    cp "$qt/plugins/$f" "$root/bin/$f"
  done
fi

echo "== exports of the board libraries =="
expected=$(grep -o 'iolb_[A-Za-z_]*(' boardlib/include/kavro_iolb.h | tr -d '(' | sort -u)
for dll in KAVRO_Net KAVRO KAVRO_PCIE; do
  exported=$($mingw-objdump -p "$root/bin/$dll.dll" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
  if [ "$exported" = "$expected" ]; then
    echo "$dll.dll: exactly the $(echo "$exported" | wc -l) functions of kavro_iolb.h"
  else
    echo "FAILED: $dll.dll exports:"; echo "$exported"; failed=1
  fi
done

echo "== tests under Wine =="
export WINEPREFIX="$root/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init >/dev/null 2>&1
fi
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
# A program that fails under Wine runs once more before it counts as failed: Wine on a busy
# machine now and then loses one (seen once each with two suites that pass every time alone).
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 \
  --repeat until-pass:2 || failed=1

echo "== across the Windows/Linux line over 127.0.0.1 =="
wired="$src_root/tests/cli/scenarios/wired.yaml"
hosts=$(mktemp -d)
# Starts a host whose input is a pipe held open here; its port lands in $port.
start_host() { # name command...
  local name=$1
  shift
  mkfifo "$hosts/$name.in"
  "$@" <"$hosts/$name.in" >"$hosts/$name.out" 2>&1 &
  eval "exec {${name}_fd}>\"$hosts/$name.in\""
  port=""
  for _ in $(seq 1 300); do
    port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$hosts/$name.out" | head -1)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "FAILED: $name did not start:"; cat "$hosts/$name.out"
  return 1
}
if [ -n "$qt" ]; then
  echo "== the Qt programs under Wine on Xvfb =="
  bash tests/windows/programs-wine.sh "$root/bin" "$linux_bin" "$root/screenshots" || failed=1
fi
if [ -x "$linux_bin/kavro-board-host" ] && [ -x "$linux_bin/kavro-test" ]; then
  if start_host linuxhost "$linux_bin/kavro-board-host" --port 0 --no-udp --scenario "$wired"; then
    if (cd "$root/bin" && "$wine" kavro-test.exe --net "127.0.0.1:$port" info &&
        "$wine" kavro-test.exe --net "127.0.0.1:$port" selftest --wired); then
      echo "passed: kavro-test.exe under Wine against the Linux kavro-board-host"
    else
      echo "FAILED: kavro-test.exe under Wine against the Linux kavro-board-host"; failed=1
    fi
    exec {linuxhost_fd}>&-
  else
    failed=1
  fi
  # kavro-modbus.exe under Wine in front of a Linux host, asked by Linux's mbpoll.
  if [ -f "$root/bin/kavro-modbus.exe" ] &&
      start_host mbhost "$linux_bin/kavro-board-host" --port 0 --no-udp; then
    mbport=$((20000 + RANDOM % 10000))
    (cd "$root/bin" && exec "$wine" kavro-modbus.exe --net "127.0.0.1:$port" \
       --listen "127.0.0.1:$mbport" --require-cards) >"$hosts/mb.out" 2>&1 &
    mbpid=$!
    for _ in $(seq 1 300); do grep -q '^listening' "$hosts/mb.out" && break; sleep 0.1; done
    seen_out() { for _ in $(seq 1 50); do grep -q '^out 5 1' "$hosts/mbhost.out" && return 0; sleep 0.1; done; return 1; }
    if mbpoll -m tcp -p "$mbport" -a 1 -t 0 -r 6 -1 -q 127.0.0.1 1 >/dev/null && seen_out &&
        mbpoll -m tcp -p "$mbport" -a 1 -t 3 -r 1 -c 4 -1 127.0.0.1 | grep -q '^\[4\]:.*32'; then
      echo "passed: kavro-modbus.exe under Wine, coil 5 set and the identity read by mbpoll"
    else
      echo "FAILED: kavro-modbus.exe under Wine"; cat "$hosts/mb.out"; failed=1
    fi
    kill "$mbpid" 2>/dev/null || true
    exec {mbhost_fd}>&-
  fi
  if start_host winhost "$wine" "$root/bin/kavro-board-host.exe" --port 0 --no-udp \
      --scenario "$wired"; then
    if "$linux_bin/kavro-test" --net "127.0.0.1:$port" selftest --wired; then
      echo "passed: the Linux kavro-test against kavro-board-host.exe under Wine"
    else
      echo "FAILED: the Linux kavro-test against kavro-board-host.exe under Wine"; failed=1
    fi
    exec {winhost_fd}>&-
  else
    failed=1
  fi
  wait
else
  echo "FAILED: no Linux kavro-board-host and kavro-test in $linux_bin"
  failed=1
fi
rm -rf "$hosts"

echo "== zip =="
stage="$root/zip/kavro-windows"
rm -rf "$root/zip"
mkdir -p "$stage"
zipped=(kavro-board-host.exe kavro-test.exe KAVRO_Net.dll KAVRO.dll KAVRO_PCIE.dll
        libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
[ -f "$root/bin/kavro-modbus.exe" ] && zipped+=(kavro-modbus.exe)
if [ -n "$qt" ]; then
  zipped+=(KAVROApp_Net.exe KAVROApp_COM.exe KAVROApp_PCIE.exe KAVROVirtualBoard_Net.exe
           "${qt_dlls[@]}" "${qt_plugins[@]}")
fi
for f in "${zipped[@]}"; do
  mkdir -p "$stage/$(dirname "$f")"
  $mingw-strip --strip-unneeded -o "$stage/$f" "$root/bin/$f"
done
if [ -n "$qt" ]; then
  # The catalogues lie beside the programs, where they look for them.
  cp "$root"/bin/KAVROApp_*_zh_CN.qm "$root"/bin/KAVROVirtualBoard_*.qm "$stage/"
fi
cp simulator/scenarios/example.yaml "$stage/"
(cd "$root/zip" && rm -f ../kavro-windows.zip && zip -q -9 -r ../kavro-windows.zip kavro-windows)
echo "zip: $build/kavro-windows.zip, $(du -k "$root/kavro-windows.zip" | cut -f1) KB"
(cd "$root/zip" && unzip -l ../kavro-windows.zip | tail -n +4 | head -n -2)

echo "== installer =="
if bash packaging/windows/make-installer.sh ${qt:+--qt} "$root/bin" "$root"; then
  bash tests/windows/installer-wine.sh "$root" "$linux_bin" "$root/screenshots" || failed=1
else
  echo "FAILED: the installer"; failed=1
fi
exit "$failed"
