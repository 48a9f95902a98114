#!/usr/bin/env bash
# The Windows installer under Wine on Xvfb, in a Wine prefix of its own made afresh each run:
#  - a silent install for the machine with the PATH option puts every file of the installer's
#    layout into Program Files, the shortcuts into the Start menu, the entry into the programs
#    list and the tools' folder once into the machine's PATH; kavro-test.exe, found through that
#    PATH, runs selftest --wired against the Linux kavro-board-host, and the installed programs
#    pass programs-wine.sh (the tester lights a lamp for the Linux host, the board serves the
#    Linux tester);
#  - the users' settings (the testers' KAVRO.cfg, the board's language in the registry) survive
#    an install of the same version over it, made through the installer's pages (screenshots of
#    the first and the finish page), a silent uninstall, and an upgrade from an older version,
#    which keeps the older one's PATH choice and takes away a file only the older one had;
#  - a silent uninstall, by the programs list's QuietUninstallString, leaves the prefix's files
#    and registry as they were before the first install, the settings aside; with
#    /RemoveSettings, without them too;
#  - the same for an install for the current user only (/CurrentUser), into the user's programs
#    folder, with its entry and PATH under HKCU;
#  - a PATH longer than the installer's strings, or one the tools' folder would make so, stays
#    exactly as it was through an install and an uninstall.
# Usage: installer-wine.sh WINDOWS_BUILD_DIR LINUX_BIN SCREENSHOT_DIR
#   WINDOWS_BUILD_DIR holds kavro-setup-VERSION-x64.exe and the layout it was made of
#   (installer/), as packaging/windows/make-installer.sh leaves them.
set -euo pipefail
root="$(cd "$1" && pwd)"
linux_bin="$(cd "$2" && pwd)"
shots="$3"
src="$(cd "$(dirname "$0")/../.." && pwd)"
version=$(sed -n 's/^project(KAVRO VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
setup="$root/kavro-setup-$version-x64.exe"
stage="$root/installer"
old_version=1.0.0.0
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
work="$root/installer-test"
mkdir -p "$shots"
rm -rf "$work"
mkdir -p "$work"
# No menu entries on the Linux desktop for the shortcuts made in the prefix.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
source "$src/scripts/x11.sh"
unset DISPLAY
ensure_display

host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  stop_display
}
trap cleanup EXIT

drive_c="$WINEPREFIX/drive_c"
user_dir="$drive_c/users/$(whoami)"
machine_dir="$drive_c/Program Files/KAVRO tool set"
machine_bin='C:\Program Files\KAVRO tool set\bin'
machine_menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/KAVRO tool set"
user_programs="$user_dir/AppData/Local/Programs/KAVRO tool set"
user_menu="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/KAVRO tool set"
uninst_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\KAVROToolSet'
machine_env='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
board_key='HKCU\Software\Vastrel\KAVROVirtualBoard_Network'

# Runs a Windows program and waits until every program of the prefix has ended (an uninstaller
# goes on in a copy of itself after the one started has returned).
run_wine() {
  local rc=0
  "$wine" "$@" || rc=$?
  "$wineserver" -w
  return "$rc"
}
reg_value() { # key name: the value as reg query prints it, or nothing
  "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# The files and folders of drive_c (but temporary ones) and the registry's keys and values, one
# a line, sorted: what an install may add and an uninstall must take away again.
snapshot() { # name
  "$wineserver" -w
  (cd "$drive_c" && find . -mindepth 1 -not -ipath '*/temp/*' | sort) >"$work/$1.files"
  python3 - "$WINEPREFIX/system.reg" HKLM "$WINEPREFIX/user.reg" HKCU <<'EOF' >"$work/$1.reg"
import re, sys
entries = set()
for path, hive in zip(sys.argv[1::2], sys.argv[2::2]):
    key, pending = None, ''
    for raw in open(path, encoding='utf-8', errors='replace'):
        line = pending + raw.rstrip('\n')
        pending = ''
        if key and not line.startswith('[') and line.endswith('\\'):
            pending = line[:-1]
            continue
        m = re.match(r'^\[(.*)\](?: \d+)?$', line)
        if m:
            key = hive + '\\' + m.group(1)
            entries.add(key)
        elif key and line and not line.startswith(('#', ';')):
            entries.add(key + ' ' + line)
print('\n'.join(sorted(entries)))
EOF
}
# Leaves out what changes whatever runs: Wine's own keys, the devices it sets up at each start
# (their classes, the network cards), and the uninstaller's copy of itself in the temporary
# folder, which the system deletes at its next start, as on Windows (only while the value names
# that copy and nothing else).
not_ours() {
  python3 -c '
import re, sys
copy = r"\\\\\?\?\\\\C:\\\\users\\\\[^\\]+\\\\Temp\\\\~nsu\d+\.tmp(\\\\Un\.exe)?\\0\\0"
skip = [re.compile(p) for p in (
    r"^HKCU\\Software\\\\Wine\\\\",
    r"^HKLM\\System\\\\CurrentControlSet\\\\Control\\\\Class\\\\",
    r"^HKLM\\Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\NetworkCards",
    r"^HKLM\\System\\\\CurrentControlSet\\\\Control\\\\Session Manager "
    r"\"PendingFileRenameOperations\"=str\(7\):\"(" + copy + r")+\"$")]
for line in sys.stdin:
    if not any(p.match(line.rstrip("\n")) for p in skip):
        sys.stdout.write(line)
'
}
# What is in snapshot B and not in A, and the other way round.
added() { # kind a b
  comm -13 "$work/$2.$1" "$work/$3.$1" | not_ours
}
removed() { # kind a b
  comm -23 "$work/$2.$1" "$work/$3.$1" | not_ours
}
same_as() { # kind a b expected-extra-pattern: B differs from A by nothing but what matches
  local extra
  extra=$(added "$1" "$2" "$3" | grep -v -e "$4" || true)
  if [ -n "$extra" ]; then
    echo "  left after the uninstall:" >&2
    echo "$extra" | head -20 >&2
    return 1
  fi
  extra=$(removed "$1" "$2" "$3")
  if [ -n "$extra" ]; then
    echo "  gone or changed since before the install:" >&2
    echo "$extra" | head -20 >&2
    return 1
  fi
}

# The installed files are exactly the layout's, and the uninstaller.
installed_as_laid_out() { # folder
  diff <( (cd "$stage" && find . -type f; echo ./uninstall.exe) | sort) \
       <(cd "$1" && find . -type f | sort) >&2
}
shortcuts_made() { # menu-folder
  local expected=(README.lnk "Command-line tools/KAVRO command prompt.lnk"
                  "Command-line tools/Command-line tools folder.lnk"
                  "Command-line tools/Example scenarios.lnk")
  if [ -f "$stage/KAVROApp_Net.exe" ]; then
    expected+=("KAVRO Card Tester (network).lnk" "KAVRO Card Tester (serial port).lnk"
               "KAVRO Card Tester (PCIe).lnk" "KAVRO Virtual Board.lnk")
    # Each names its program (the link keeps the path in UTF-16 as well as in 8 bits).
    tr -d '\0' <"$1/KAVRO Card Tester (network).lnk" | grep -q 'KAVROApp_Net\.exe' ||
      { echo "  the network tester's shortcut does not name KAVROApp_Net.exe" >&2; return 1; }
    tr -d '\0' <"$1/KAVRO Virtual Board.lnk" | grep -q 'KAVROVirtualBoard_Net\.exe' ||
      { echo "  the board's shortcut does not name KAVROVirtualBoard_Net.exe" >&2; return 1; }
  fi
  diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$1" && find . -type f | sed 's|^\./||' | sort) >&2
}
programs_list_entry() { # root folder version
  local key="$1\\$uninst_key" size du_k
  [ "$(reg_value "$key" DisplayName)" = "KAVRO tool set" ] &&
  [ "$(reg_value "$key" DisplayVersion)" = "$3" ] &&
  [ "$(reg_value "$key" Publisher)" = "Vastrel" ] &&
  [ "$(reg_value "$key" UninstallString)" = "\"$2\\uninstall.exe\"" ] &&
  [ "$(reg_value "$key" QuietUninstallString)" = "\"$2\\uninstall.exe\" /S" ] || {
    echo "  the entry:" >&2; "$wine" reg query "$key" >&2; return 1; }
  size=$(($(reg_value "$key" EstimatedSize)))
  du_k=$(du -sk --apparent-size "$4" | cut -f1)
  # Within a tenth of what the folder holds.
  [ $((size * 10)) -ge $((du_k * 9)) ] && [ $((size * 10)) -le $((du_k * 11)) ] ||
    { echo "  EstimatedSize $size KB, the folder $du_k KB" >&2; return 1; }
}
no_entry() { # root
  ! "$wine" reg query "$1\\$uninst_key" >/dev/null 2>&1
}
path_is() { # key expected
  local now
  now=$(reg_value "$1" Path)
  [ "$now" = "$2" ] || { echo "  Path is '$now', not '$2'" >&2; return 1; }
}

start_linux_host() {
  mkfifo "$work/host.in"
  "$linux_bin/kavro-board-host" --port 0 --no-udp --scenario "$src/tests/cli/scenarios/wired.yaml" \
    <"$work/host.in" >"$work/host.log" 2>&1 &
  host_pid=$!
  exec {host_fd}>"$work/host.in"
  for _ in $(seq 1 300); do
    port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/host.log" | head -1)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "the Linux kavro-board-host did not start:" >&2
  cat "$work/host.log" >&2
  return 1
}
# A command prompt started afresh, in a folder of its own: the tools only through the PATH.
selftest_through_path() {
  (cd "$work" && "$wine" cmd /c kavro-test --net "127.0.0.1:$port" selftest --wired) \
    >"$work/selftest.log" 2>&1 || { cat "$work/selftest.log" >&2; return 1; }
}
version_through_path() {
  (cd "$work" && "$wine" cmd /c kavro-board-host --version) 2>&1 | tr -d '\r' |
    grep -qx "kavro-board-host $version"
}

# The users' settings, as the programs keep them; their fingerprint before and after.
settings_fingerprint() {
  (cd "$user_dir/AppData/Local" && md5sum KAVROApp_Net/KAVRO.cfg KAVROApp_COM/KAVRO.cfg \
    KAVROApp_PCIE/KAVRO.cfg 2>&1)
  "$wine" reg query "$board_key" /v language 2>&1 | tr -d '\r' | grep language || true
}
settings_kept() {
  diff "$work/settings" <(settings_fingerprint) >&2
}

# --- A fresh prefix. ---------------------------------------------------------------------------
"$wine" wineboot --init >/dev/null 2>&1
snapshot before
path_before=$(reg_value "$machine_env" Path)

# --- A silent install for the machine, with the PATH. ----------------------------------------
check "the installer runs silently (/S /AddToPath)" run_wine "$setup" /S /AddToPath
check "every file of the layout is in Program Files, and the uninstaller" \
  installed_as_laid_out "$machine_dir"
check "the Start menu holds the shortcuts" shortcuts_made "$machine_menu"
check "the programs list has the entry, for the machine" \
  programs_list_entry HKLM 'C:\Program Files\KAVRO tool set' "$version" "$machine_dir"
check "the tools' folder is at the end of the machine's PATH" \
  path_is "$machine_env" "$path_before;$machine_bin"
start_linux_host
check "kavro-test, found through the PATH, passes selftest --wired on the Linux host" \
  selftest_through_path
check "kavro-board-host through the PATH is this version" version_through_path
if [ -f "$machine_dir/KAVROApp_Net.exe" ]; then
  echo "-- the installed programs under programs-wine.sh --"
  check "the installed programs pass programs-wine.sh" \
    bash "$src/tests/windows/programs-wine.sh" "$machine_dir" "$linux_bin" "$shots/installed"
else
  echo "skipped: the windowed programs (an installer made without Qt)"
fi

# --- The users' settings: the tester's own KAVRO.cfg when it ran, the others' like it. --------
for t in Net COM PCIE; do
  f="$user_dir/AppData/Local/KAVROApp_$t/KAVRO.cfg"
  if [ ! -f "$f" ]; then
    mkdir -p "$(dirname "$f")"
    printf '[Language]\r\nCurLan=1\r\n[%s]\r\nPort=%s\r\n' "$t" "$RANDOM" >"$f"
  fi
done
"$wine" reg add "$board_key" /v language /t REG_DWORD /d 1 /f >/dev/null
settings_fingerprint >"$work/settings"

# --- The same version over it, through the installer's pages. --------------------------------
next_page() { # window
  xdotool key --window "$1" Return 2>/dev/null
  sleep 1.5
}
through_the_pages() {
  local win i
  touch "$work/interactive.start"
  "$wine" "$setup" >"$work/interactive.log" 2>&1 &
  local pid=$!
  win=$(wait_window "^KAVRO tool set $version Setup\$") || return 1
  sleep 2
  import -window "$win" "$shots/installer-first-page.png"
  # Welcome, licence, install mode, components, folder (Install).
  for i in 1 2 3 4 5; do next_page "$win"; done
  # The entry's size is written last.
  for i in $(seq 1 240); do
    [ "$machine_dir/uninstall.exe" -nt "$work/interactive.start" ] &&
      [ -n "$(reg_value "HKLM\\$uninst_key" EstimatedSize)" ] && break
    sleep 0.5
  done
  sleep 3
  import -window "$win" "$shots/installer-finish.png"
  next_page "$win"
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; "$wineserver" -w; return 0; }
    sleep 0.1
  done
  echo "  the installer did not end at its finish page" >&2
  return 1
}
check "the same version installs over it through every page to the finish" through_the_pages
check "it still holds every file of the layout" installed_as_laid_out "$machine_dir"
check "the entry is this version's" \
  programs_list_entry HKLM 'C:\Program Files\KAVRO tool set' "$version" "$machine_dir"
check "the PATH holds the tools' folder once, as chosen before" \
  path_is "$machine_env" "$path_before;$machine_bin"
check "the users' settings are kept over the same version" settings_kept

# --- A silent uninstall keeps the settings; an upgrade from an older version. ----------------
quiet_uninstall() { # root
  local cmd
  cmd=$(reg_value "$1\\$uninst_key" QuietUninstallString)
  [ -n "$cmd" ] || return 1
  # "C:\...\uninstall.exe" /S [more]
  local exe="${cmd#\"}"
  exe="${exe%%\"*}"
  local args="${cmd##*\" }"
  # shellcheck disable=SC2086
  run_wine "$exe" $args "${@:2}"
}
check "the programs list's QuietUninstallString uninstalls" quiet_uninstall HKLM
snapshot uninstalled
check "a silent uninstall keeps the users' settings" settings_kept
check "it leaves only the settings among the files" \
  same_as files before uninstalled '^\./users/[^/]*/AppData/Local/KAVROApp_\(Net\|COM\|PCIE\)\(/KAVRO\.cfg\)\?$'
check "and only the settings in the registry" \
  same_as reg before uninstalled '^HKCU\\Software\\\\Vastrel'

# An older version with a file this one no longer has.
rm -rf "$work/stage-old"
cp -al "$stage" "$work/stage-old"
echo "a file of the older version only" >"$work/stage-old/bin/retired.txt"
bash "$src/packaging/windows/make-installer.sh" --from-stage "$work/stage-old" "$old_version" \
  "$work/kavro-setup-$old_version-x64.exe" >/dev/null
check "version $old_version installs silently with the PATH" \
  run_wine "$work/kavro-setup-$old_version-x64.exe" /S /AddToPath
check "the entry is version $old_version's" \
  programs_list_entry HKLM 'C:\Program Files\KAVRO tool set' "$old_version" "$machine_dir"
check "this version installs over it silently" run_wine "$setup" /S
check "the upgrade leaves every file of the layout and nothing of the older one" \
  installed_as_laid_out "$machine_dir"
check "the entry is this version's after the upgrade" \
  programs_list_entry HKLM 'C:\Program Files\KAVRO tool set' "$version" "$machine_dir"
check "the upgrade keeps the older version's PATH choice, once" \
  path_is "$machine_env" "$path_before;$machine_bin"
check "the upgrade keeps the users' settings" settings_kept

check "a silent uninstall with /RemoveSettings uninstalls" quiet_uninstall HKLM /RemoveSettings
snapshot clean
check "it leaves the prefix's files as they were before the first install" \
  same_as files before clean '^$'
check "and its registry, the PATH with it" same_as reg before clean '^$'

# --- For the current user only. --------------------------------------------------------------
check "a silent install for the current user (/CurrentUser /AddToPath)" \
  run_wine "$setup" /S /CurrentUser /AddToPath
check "every file of the layout is in the user's programs folder" \
  installed_as_laid_out "$user_programs"
check "the user's Start menu holds the shortcuts" shortcuts_made "$user_menu"
user_win_dir="C:\\users\\$(whoami)\\AppData\\Local\\Programs\\KAVRO tool set"
check "the programs list has the entry, for the user, and none for the machine" \
  eval 'programs_list_entry HKCU "$user_win_dir" "$version" "$user_programs" && no_entry HKLM'
check "the user's PATH has the tools' folder" path_is 'HKCU\Environment' "$user_win_dir\\bin"
check "kavro-board-host is found through the user's PATH" version_through_path
check "its QuietUninstallString uninstalls" quiet_uninstall HKCU
snapshot user-clean
check "it leaves the prefix's files as they were" same_as files before user-clean '^$'
check "and its registry" same_as reg before user-clean '^$'

# A user's own entry keeps its variable, unexpanded.
variable_path_kept() {
  local own='%USERPROFILE%\tools'
  "$wine" reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "$own" /f >/dev/null &&
  run_wine "$setup" /S /CurrentUser /AddToPath &&
  path_is 'HKCU\Environment' "$own;$user_win_dir\\bin" &&
  quiet_uninstall HKCU &&
  path_is 'HKCU\Environment' "$own" &&
  "$wine" reg delete 'HKCU\Environment' /v Path /f >/dev/null
}
check "a PATH entry with a %variable% stays as it was through an install and an uninstall" \
  variable_path_kept

# --- A PATH longer than the installer's strings hold (1024 characters), or that would grow
# beyond them, is left exactly as it was, by the install and by the uninstall. ----------------
long_path_untouched() { # length
  local long="" i=0
  while [ ${#long} -lt "$1" ]; do long+="C:\\unused\\folder$((i++));"; done
  long="${long:0:$1}"
  "$wine" reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "$long" /f >/dev/null &&
  run_wine "$setup" /S /CurrentUser /AddToPath &&
  path_is 'HKCU\Environment' "$long" &&
  quiet_uninstall HKCU &&
  path_is 'HKCU\Environment' "$long" &&
  "$wine" reg delete 'HKCU\Environment' /v Path /f >/dev/null
}
check "a PATH of 1100 characters is left as it was" long_path_untouched 1100
check "a PATH of 1000 characters, too long with the tools' folder, is left as it was" \
  long_path_untouched 1000

echo "screenshots: $shots"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
