#!/usr/bin/env bash
# The Windows installer, made with Debian's NSIS (makensis) from a Windows build's bin folder.
#
#   make-installer.sh [--qt] BIN_DIR OUT_DIR
#       lays out the files to install in OUT_DIR/installer/ and makes
#       OUT_DIR/kavro-setup-VERSION-x64.exe, VERSION being the project's (CMakeLists.txt). With
#       --qt the four Qt programs are in it, with their catalogues and what they load;
#       without it only what needs no Qt (a bin folder may hold Qt programs of an earlier build).
#   make-installer.sh --from-stage STAGE VERSION OUT.exe
#       makes an installer of a laid-out folder as it is, with any version.
#
# The layout (see kavro-setup.nsi): the windowed programs, the board libraries and what they
# load at the top; the command-line tools in bin\ with the DLLs they load, the board libraries
# among them; scenarios\ with the example scenarios; README.txt, licence.txt and licences\ with
# the texts licence.txt names for the libraries laid out (Qt's, libmodbus's). Every program and
# DLL is stripped. What each program loads is read from its import table, so nothing it needs is
# left out and nothing else comes along; Qt's plugins and the board libraries are loaded by
# name, so they are listed here.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
mingw=x86_64-w64-mingw32

# STAGE VERSION OUT: the list of files the uninstaller deletes, then makensis.
make_setup() {
  local stage out list
  stage="$(cd "$1" && pwd)"
  out="$(cd "$(dirname "$3")" && pwd)/$(basename "$3")"
  list="$(dirname "$out")/$(basename "$out" .exe)-files.nsh"
  {
    (cd "$stage" && find . -type f | sed 's|^\./||' | sort) |
      while read -r f; do printf 'Delete "$INSTDIR\\%s"\n' "${f//\//\\}"; done
    # Folders deepest first; RMDir leaves any that still hold something of the user's.
    (cd "$stage" && find . -mindepth 1 -type d | sed 's|^\./||' | sort -r) |
      while read -r d; do printf 'RMDir "$INSTDIR\\%s"\n' "${d//\//\\}"; done
  } >"$list"
  # The version resource wants four numbers.
  local fileversion=$2
  while [ "$(tr -cd . <<<"$fileversion" | wc -c)" -lt 3 ]; do fileversion+=.0; done
  rm -f "$out"
  makensis -V2 -DVERSION="$2" -DFILEVERSION="$fileversion" -DSTAGE="$stage" -DFILELIST="$list" \
    -DOUTFILE="$out" "$here/kavro-setup.nsi"
  echo "installer: $out, $(du -k "$out" | cut -f1) KB"
}

if [ "${1:-}" = "--from-stage" ]; then
  make_setup "${2:?STAGE}" "${3:?VERSION}" "${4:?OUT.exe}"
  exit 0
fi

with_qt=0
if [ "${1:-}" = "--qt" ]; then
  with_qt=1
  shift
fi
bin="$(cd "${1:?BIN_DIR}" && pwd)"
out="${2:?OUT_DIR}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
version=$(sed -n 's/^project(KAVRO VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "make-installer: no version in CMakeLists.txt" >&2; exit 2; }
stage="$out/installer"
rm -rf "$stage"
mkdir -p "$stage/bin" "$stage/scenarios"

# A file of the bin folder by its name as an import table spells it (Windows ignores case).
in_bin() { find "$bin" -maxdepth 1 -iname "$1" -print -quit; }
# Copies FILE (relative to the bin folder) stripped into DEST/, then, the same way, every DLL of
# the bin folder it imports that DEST does not hold yet; system DLLs are not in the bin folder.
place() { # dest file
  local dest=$1 file=$2 dll found
  mkdir -p "$(dirname "$dest/$file")"
  $mingw-strip --strip-unneeded -o "$dest/$file" "$bin/$file"
  for dll in $($mingw-objdump -p "$bin/$file" | sed -n 's/^\s*DLL Name: \(.*\)$/\1/p' | tr -d '\r'); do
    found=$(in_bin "$dll")
    if [ -n "$found" ] && [ ! -e "$dest/$(basename "$found")" ]; then
      place "$dest" "$(basename "$found")"
    fi
  done
}

# The board libraries are loaded by name (by the testers and by the users' own programs).
for f in KAVRO_Net.dll KAVRO.dll KAVRO_PCIE.dll; do place "$stage" "$f"; done
tools=(kavro-board-host.exe kavro-test.exe)
[ -f "$bin/kavro-modbus.exe" ] && tools+=(kavro-modbus.exe)
# kavro-test (and kavro-modbus) load a board library from beside themselves first: bin holds
# copies of their own, so that only bin needs to be in the PATH.
for f in "${tools[@]}" KAVRO_Net.dll KAVRO.dll KAVRO_PCIE.dll; do place "$stage/bin" "$f"; done
if [ "$with_qt" = 1 ]; then
  for f in KAVROApp_Net.exe KAVROApp_COM.exe KAVROApp_PCIE.exe KAVROVirtualBoard_Net.exe \
           platforms/qwindows.dll styles/qwindowsvistastyle.dll imageformats/qico.dll; do
    place "$stage" "$f"
  done
  # The catalogues lie beside the programs, where they look for them.
  cp "$bin"/KAVROApp_*_zh_CN.qm "$bin"/KAVROVirtualBoard_*.qm "$stage/"
fi
# The licences licence.txt names for the libraries in the programs laid out.
licences=()
[ "$with_qt" = 1 ] && licences+=(LGPL-3 GPL-3)
[ -f "$stage/bin/kavro-modbus.exe" ] && licences+=(LGPL-2.1)
for l in "${licences[@]}"; do
  mkdir -p "$stage/licences"
  sed 's/$/\r/' "/usr/share/common-licenses/$l" >"$stage/licences/$l.txt"
done
cp "$src"/simulator/scenarios/*.yaml "$stage/scenarios/"
# Text with Windows line ends, for Notepad and the licence page.
sed 's/$/\r/' "$src/README.md" >"$stage/README.txt"
sed 's/$/\r/' "$here/licence.txt" >"$stage/licence.txt"

make_setup "$stage" "$version" "$out/kavro-setup-$version-x64.exe"
