#!/usr/bin/env bash
# shellcheck disable=SC2317 # the functions check calls look unused to it
# Checks Kazune's Windows installer and portable zip, built from the program
# $1 (kazune.exe) with tools/package-windows.sh, under Wine in a prefix of
# its own that is made afresh for each run:
#  - the zip holds the program, LICENSE.txt and CREDITS.txt, the texts in
#    Windows's form;
#  - a silent install for the current user puts the program and the texts
#    into %LOCALAPPDATA%\Programs\Kazune, a Start menu shortcut to the
#    program with its icon, and the entry among the installed programs;
#  - the shortcut starts the installed program, whose window かずね is
#    mapped on a headless display, and the program ends when it is closed;
#  - the silent uninstall that the entry names removes every file, the
#    shortcut, the folder and the entry, and leaves nothing else;
#  - the same for all users (/AllUsers): Program Files, the common Start
#    menu and HKLM.
# Exit code 77: skipped, as the installer cannot be built here (makensis or
# the icon tools missing: tools/deps.sh windows).
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
exe=$(realpath "$1")

for tool in makensis wrestool zip; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing (tools/deps.sh windows)"; exit 77; }
done

status=0
# check WHAT COMMAND...: one line, ok or FAILED, saying what was checked.
check() {
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; status=1; fi
}
started=$(date +%s%N)
elapsed() {
    local ms=$((($(date +%s%N) - started) / 1000000))
    printf '%d.%d s' $((ms / 1000)) $((ms % 1000 / 100))
}

scratch=$(mktemp -d)
xvfb=""
cleanup() {
    [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] && { wineserver -k 2>/dev/null || true; }
    [ -n "$xvfb" ] && { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; }
    rm -rf "$scratch"
}
trap cleanup EXIT

# The installer and the zip.
if ! "$source/tools/package-windows.sh" --exe "$exe" --out "$scratch/out" >"$scratch/package.log" 2>&1; then
    cat "$scratch/package.log"
    echo "FAILED: tools/package-windows.sh"
    exit 1
fi
shopt -s nullglob
setups=("$scratch"/out/kazune-*-setup.exe)
zips=("$scratch"/out/kazune-*-portable.zip)
if [ ${#setups[@]} -ne 1 ] || [ ${#zips[@]} -ne 1 ]; then
    echo "FAILED: no single installer and zip"
    exit 1
fi
setup=${setups[0]}
version=${setup##*/kazune-}
version=${version%-setup.exe}
echo "installer: ${setup##*/}, $(($(stat -c %s "$setup") / 1024)) KiB; built in $(elapsed)"

# windows_text FILE: UTF-8 with a byte-order mark, every line ending in CRLF.
windows_text() {
    [ "$(head -c 3 "$1" | od -An -tx1 | tr -d ' ')" = efbbbf ] && ! grep -qv $'\r$' "$1"
}
# the_texts DIR: LICENSE.txt and CREDITS.txt in DIR as Windows text, with
# the program's licence and the voice's credits and licence.
the_texts() {
    windows_text "$1/LICENSE.txt" && windows_text "$1/CREDITS.txt" &&
        grep -q 'MIT License' "$1/LICENSE.txt" &&
        grep -q 'NIT ATR503 M001' "$1/CREDITS.txt" &&
        grep -q 'Creative Commons Attribution 3.0' "$1/CREDITS.txt"
}

portable=$scratch/portable
unzip -q -d "$portable" "${zips[0]}"
listed=$(cd "$portable" && find . | LC_ALL=C sort | tr '\n' ' ')
check "the zip holds kazune-$version/ with kazune.exe, LICENSE.txt and CREDITS.txt" test "$listed" = \
    ". ./kazune-$version ./kazune-$version/CREDITS.txt ./kazune-$version/LICENSE.txt ./kazune-$version/kazune.exe "
portable=$portable/kazune-$version
check "the zip's texts: the licence and the voice's credits, UTF-8 with CRLF" the_texts "$portable"

# A prefix of Kazune's own setup, new; Wine makes no Linux menu entries
# for the shortcuts, and keeps out of the user's home.
# shellcheck source=tests/wine/wine_env.sh
. "$source/tests/wine/wine_env.sh"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d" HOME=$scratch/home
mkdir -p "$HOME"
wine_env_setup "$scratch/wine"
log=$scratch/wine.log
echo "Wine prefix made in $(elapsed)"
drive_c=$WINEPREFIX/drive_c
user=$(id -un)

# A headless display, :86 or else :87: the first one that no server holds.
for display in :86 :87 ''; do
    [ -n "$display" ] || { echo "FAILED: displays :86 and :87 are both taken"; exit 1; }
    xdpyinfo -display "$display" >/dev/null 2>&1 && continue
    Xvfb "$display" -screen 0 640x400x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    until xdpyinfo -display "$display" >/dev/null 2>&1; do
        kill -0 "$xvfb" 2>/dev/null || { wait "$xvfb" || true; xvfb=""; break; }
        sleep 0.05
    done
    [ -z "$xvfb" ] || break
done
export DISPLAY=$display

# files_in_prefix: every path of the prefix's C: drive but the temporary
# folders (where the uninstaller runs a copy of itself, which Windows
# removes at the next start) and the user's programs folder
# %LOCALAPPDATA%\Programs itself: a folder of the system's, which a fresh
# prefix lacks until the first install makes it.
files_in_prefix() {
    (cd "$drive_c" && find . -path './users/*/Temp' -prune -o -path './windows/temp' -prune \
        -o -path './users/*/AppData/Local/Programs' -o -print | LC_ALL=C sort)
}

# windows_to_unix PATH: the prefix's file for the Windows path PATH on C:.
windows_to_unix() {
    local path=${1#[Cc]:\\}
    printf '%s/%s\n' "$drive_c" "${path//\\//}"
}

# registry_entry ROOT: the values of ROOT's uninstall entry for Kazune, as
# NAME=VALUE lines in the file $scratch/entry; fails when there is none.
registry_entry() {
    rm -f "$scratch/entry.reg"
    wine reg export "$1\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kazune" \
        'C:\entry.reg' >>"$log" 2>&1 || return 1
    iconv -f UTF-16 -t UTF-8 "$drive_c/entry.reg" | tr -d '\r' |
        sed -n 's/^"\([^"]*\)"=\(.*\)$/\1=\2/p' | sed 's/\\\\/\\/g; s/\\"/"/g' >"$scratch/entry"
    rm -f "$drive_c/entry.reg"
}
value() { sed -n "s/^$1=//p" "$scratch/entry"; }
no_entry() { ! registry_entry "$1"; }
# in_wine PROGRAM ARGS...: runs a Windows program, its output to the log.
in_wine() { wine "$@" >>"$log" 2>&1; }

# shortcut LNK: the target, working folder, icon and icon index of the
# Windows shortcut LNK, as NAME=VALUE lines on standard output.
shortcut() {
    python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:4] == b"L\0\0\0", "not a shortcut"
flags, = struct.unpack_from("<I", data, 0x14)
icon_index, = struct.unpack_from("<i", data, 0x38)
pos = 0x4C
if flags & 0x1:  # the target as an item list
    pos += 2 + struct.unpack_from("<H", data, pos)[0]
target = ""
if flags & 0x2:  # the target's path
    size, header, info_flags, _, base = struct.unpack_from("<5I", data, pos)
    if info_flags & 0x1:
        if header >= 0x24:
            start = pos + struct.unpack_from("<I", data, pos + 0x1C)[0]
            end = start
            while data[end:end + 2] != b"\0\0":
                end += 2
            target = data[start:end].decode("utf-16-le")
        else:
            target = data[pos + base:data.index(b"\0", pos + base)].decode("latin-1")
    pos += size
strings = {}
for bit, name in ((0x4, "description"), (0x8, "relative"), (0x10, "folder"),
                  (0x20, "arguments"), (0x40, "icon")):
    if flags & bit:
        count, = struct.unpack_from("<H", data, pos)
        pos += 2
        if flags & 0x80:
            strings[name] = data[pos:pos + 2 * count].decode("utf-16-le")
            pos += 2 * count
        else:
            strings[name] = data[pos:pos + count].decode("latin-1")
            pos += count
print(f"target={target}")
print(f"folder={strings.get('folder', '')}")
print(f"icon={strings.get('icon', '')}")
print(f"icon_index={icon_index}")
EOF
}

# window_of_the_shortcut LNK WINDOWS_EXE: starting the shortcut LNK maps the
# window かずね of the program WINDOWS_EXE; closing the window ends it.
window_of_the_shortcut() {
    local lnk=$1 program=$2 window pid
    wine start /unix "$lnk" >>"$log" 2>&1 || { echo "wine start failed"; return 1; }
    timeout 30 xdotool search --sync --onlyvisible --name '^かずね$' >"$scratch/window" 2>/dev/null || true
    window=$(head -n 1 "$scratch/window")
    [ -n "$window" ] || { echo "no window かずね within 30 s"; return 1; }
    xwininfo -id "$window" >"$scratch/xwininfo"
    grep -q 'Map State: IsViewable' "$scratch/xwininfo" || { echo "window $window not mapped"; return 1; }
    LC_ALL=C.UTF-8 xprop -id "$window" _NET_WM_NAME _NET_WM_PID >"$scratch/xprop"
    grep -qx '_NET_WM_NAME(UTF8_STRING) = "かずね"' "$scratch/xprop" || { cat "$scratch/xprop"; return 1; }
    pid=$(sed -n 's/^_NET_WM_PID(CARDINAL) = //p' "$scratch/xprop")
    local started_program ok=0
    started_program=$(tr '\0' '\n' <"/proc/$pid/cmdline" | head -n 1)
    echo "window $window after $(elapsed), process $pid: $started_program"
    [ "$started_program" = "$program" ] || { echo "the window is not the installed program's"; ok=1; }
    # Closing: the window's close message, as the title bar's button sends.
    wine taskkill /im kazune.exe >>"$log" 2>&1
    if ! timeout 10 tail --pid="$pid" -f /dev/null; then
        echo "still running 10 s after its window was closed"
        kill "$pid" 2>/dev/null || true
        return 1
    fi
    return "$ok"
}

# uninstalled ROOT INSTDIR LNK: waits up to 30 s for the uninstaller (which
# runs on as a copy of itself) to remove the folder, the shortcut and the
# entry.
uninstalled() {
    local i
    for ((i = 0; i < 300; i++)); do
        if [ ! -e "$2" ] && [ ! -e "$3" ] && ! registry_entry "$1"; then return 0; fi
        sleep 0.1
    done
    return 1
}

# install_and_uninstall MODE ROOT WINDOWS_INSTDIR START_MENU
install_and_uninstall() {
    local mode=$1 root=$2 windows_dir=$3 start_menu=$4 other_root
    [ "$root" = HKCU ] && other_root=HKLM || other_root=HKCU
    local dir lnk
    dir=$(windows_to_unix "$windows_dir")
    lnk=$start_menu/かずね.lnk
    echo "== silent install, $mode"
    files_in_prefix >"$scratch/before"
    check "$mode: the installer ends with success" in_wine "$setup" /S "/$mode"
    echo "installed after $(elapsed)"
    check "$mode: kazune.exe is the packed program" cmp -s "$dir/kazune.exe" "$portable/kazune.exe"
    local file
    for file in LICENSE.txt CREDITS.txt; do
        check "$mode: $file beside it, as in the zip" cmp -s "$dir/$file" "$portable/$file"
    done
    check "$mode: the uninstaller beside it" test -s "$dir/uninstall.exe"
    local installed
    installed=$(cd "$dir" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
    check "$mode: nothing else in the folder" test "$installed" = \
        "./CREDITS.txt ./LICENSE.txt ./kazune.exe ./uninstall.exe "

    local program=$windows_dir\\kazune.exe
    check "$mode: the Start menu shortcut かずね" test -s "$lnk"
    if [ -s "$lnk" ]; then
        shortcut "$lnk" >"$scratch/lnk"
        check "$mode: the shortcut's target is the installed kazune.exe" grep -qxF "target=$program" "$scratch/lnk"
        check "$mode: the shortcut's icon is the program's own" grep -qxF "icon=$program" "$scratch/lnk"
        check "$mode: the shortcut's icon is the program's first" grep -qx "icon_index=0" "$scratch/lnk"
        check "$mode: the shortcut starts in the program's folder" grep -qxF "folder=$windows_dir" "$scratch/lnk"
    fi

    local uninstall=""
    if registry_entry "$root"; then
        echo "ok: $mode: $root's uninstall entry Kazune"
        check "$mode: DisplayName かずね" test "$(value DisplayName)" = '"かずね"'
        check "$mode: DisplayIcon the program's icon" test "$(value DisplayIcon)" = "\"$program,0\""
        check "$mode: DisplayVersion $version" test "$(value DisplayVersion)" = "\"$version\""
        check "$mode: Publisher" test "$(value Publisher)" = '"Kazune developers"'
        check "$mode: InstallLocation" test "$(value InstallLocation)" = "\"$windows_dir\""
        check "$mode: UninstallString" test "$(value UninstallString)" = "\"\"$windows_dir\\uninstall.exe\" /$mode\""
        check "$mode: QuietUninstallString" \
            test "$(value QuietUninstallString)" = "\"\"$windows_dir\\uninstall.exe\" /$mode /S\""
        check "$mode: NoModify and NoRepair" \
            test "$(value NoModify) $(value NoRepair)" = "dword:00000001 dword:00000001"
        local size
        size=$(value EstimatedSize)
        size=$((16#${size#dword:}))
        local files_size
        files_size=$(($(cat "$dir"/* | wc -c) / 1024))
        check "$mode: EstimatedSize $size KiB, the files' $files_size KiB" test "$size" -eq "$files_size"
        uninstall=$(value QuietUninstallString)
    else
        echo "FAILED: $mode: no uninstall entry Kazune in $root"
        status=1
    fi
    check "$mode: no uninstall entry in $other_root" no_entry "$other_root"

    check "$mode: the Start menu shortcut starts the program; its window かずね is mapped" \
        window_of_the_shortcut "$lnk" "$program"

    echo "== silent uninstall, $mode, as the entry says: ${uninstall:-(none)}"
    if [ -n "$uninstall" ]; then
        # "C:\…\uninstall.exe" /Mode /S
        local uninstaller arguments
        uninstaller=${uninstall#\"\"}
        arguments=${uninstaller#*\" }
        uninstaller=${uninstaller%%\"*}
        arguments=${arguments%\"}
        # shellcheck disable=SC2086 # the arguments are words
        check "$mode: the uninstaller ends with success" \
            in_wine "$(windows_to_unix "$uninstaller")" $arguments
    else
        # Without an entry, the uninstaller as it would be run by hand.
        wine "$dir/uninstall.exe" /S "/$mode" >>"$log" 2>&1 || true
    fi
    check "$mode: the folder, the shortcut and the entry are gone" uninstalled "$root" "$dir" "$lnk"
    echo "uninstalled after $(elapsed)"
    for file in kazune.exe LICENSE.txt CREDITS.txt uninstall.exe; do
        check "$mode: $file is gone" test ! -e "$dir/$file"
    done
    files_in_prefix >"$scratch/after"
    check "$mode: nothing of Kazune left on drive C:" cmp -s "$scratch/before" "$scratch/after"
    diff "$scratch/before" "$scratch/after" || true
}

install_and_uninstall CurrentUser HKCU "C:\\users\\$user\\AppData\\Local\\Programs\\Kazune" \
    "$drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
install_and_uninstall AllUsers HKLM "C:\\Program Files\\Kazune" \
    "$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"

echo "done in $(elapsed)"
exit $status
