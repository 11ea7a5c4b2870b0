#!/usr/bin/env bash
# Checks the Debian package that tools/package.sh left in the folder $1:
# lintian finds no error and no warning; the program, its desktop entry,
# icons, AppStream metainfo, manual page and credits are where they belong
# and valid; the program starts from the package and maps its window on a
# headless display, and Escape ends it.
#
# With CI=true (a machine of its own) the package is installed with apt and
# purged at the end, and nothing of it may be left. Elsewhere it is only
# unpacked into a scratch folder, so the machine stays as it was.
set -euo pipefail
cd "$(dirname "$0")/.."

shopt -s nullglob
debs=("$1"/kazune_*.deb)
changes=("$1"/kazune_*.changes)
if [ ${#debs[@]} -ne 1 ] || [ ${#changes[@]} -ne 1 ]; then
    echo "FAILED: $1 holds no single kazune package; run tools/package.sh" >&2
    exit 1
fi
deb=$(realpath "${debs[0]}")
install=false
[ "${CI:-}" = true ] && install=true
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

status=0
# check WHAT COMMAND...: one line, ok or FAILED, saying what was checked.
check() {
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; status=1; fi
}

echo "package: ${deb##*/}, $(($(stat -c %s "$deb") / 1024)) KiB, $(dpkg-deb -f "$deb" Installed-Size) KiB installed"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"
check "it depends on the display's font" grep -qw fonts-ipafont-gothic <<<"$depends"
check "it depends on libpulse0" grep -qw libpulse0 <<<"$depends"

# Lintian warns once that it runs as root; that line is not a finding.
set +e
findings=$(lintian --fail-on error,warning --display-info "${changes[0]}" 2>&1)
lintian_status=$?
set -e
findings=$(grep -v '^running with root privileges' <<<"$findings" || true)
echo "lintian: ${findings:-no findings}"
check "lintian: no errors, no warnings" test "$lintian_status" -eq 0

# A display number no other server uses.
display=90
while [ -e /tmp/.X$display-lock ] || [ -e /tmp/.X11-unix/X$display ]; do display=$((display + 1)); done
# shellcheck source=tools/headless_desktop.sh
. tools/headless_desktop.sh :$display
scratch=$(mktemp -d)
installed=false
cleanup() {
    if $installed; then "${as_root[@]}" apt-get purge -y -q kazune >/dev/null || true; fi
    headless_cleanup
    rm -rf "$scratch"
}
trap cleanup EXIT

if $install; then
    declare -A existed=()
    while read -r path; do
        path=/${path#./}
        path=${path%/}
        [ -e "${path:-/}" ] && existed[${path:-/}]=1
    done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)
    echo "installing ${deb##*/} with apt"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$scratch/apt.log" 2>&1 ||
        { cat "$scratch/apt.log"; exit 1; }
    installed=true
    root=""
    check "dpkg: kazune installed" test "$(dpkg-query -W -f='${db:Status-Status}' kazune)" = installed
    check "kazune on the PATH is /usr/bin/kazune" test "$(command -v kazune)" = /usr/bin/kazune
else
    echo "unpacking ${deb##*/} into a scratch folder (CI=true installs it)"
    root=$scratch/root
    dpkg-deb -x "$deb" "$root"
fi

check "/usr/bin/kazune is a program" test -x "$root/usr/bin/kazune"
check "the desktop entry is valid" desktop-file-validate "$root/usr/share/applications/org.kazune.Kazune.desktop"
check "the AppStream metainfo is valid" appstreamcli validate --no-net "$root/usr/share/metainfo/org.kazune.Kazune.metainfo.xml"
for size in 16x16 32x32 48x48 256x256 scalable; do
    [ $size = scalable ] && icon=kazune.svg || icon=kazune.png
    check "icon $size/apps/$icon" test -s "$root/usr/share/icons/hicolor/$size/apps/$icon"
done
check "manual page kazune(1)" test -s "$root/usr/share/man/man1/kazune.1.gz"
check "the copyright file credits the voice" grep -q 'NIT ATR503 M001' "$root/usr/share/doc/kazune/copyright"
check "the copyright file holds the voice's licence" grep -q '^License: CC-BY-3.0' "$root/usr/share/doc/kazune/copyright"
check "fontconfig finds IPAGothic" grep -qx IPAGothic <<<"$(fc-match -f '%{family[0]}\n' IPAGothic)"

# The program from the package, until its window is on the screen; Escape
# then closes the window and the program ends by itself.
window_maps_and_escape_ends_it() {
    "$root/usr/bin/kazune" 2>"$scratch/stderr" &
    local pid=$! window
    window=$(timeout 30 xdotool search --sync --all --onlyvisible --pid "$pid" --name 'かずね' | head -n 1)
    if [ -z "$window" ]; then
        echo "no window within 30 s; standard error:"
        cat "$scratch/stderr"
        kill "$pid" 2>/dev/null || true
        return 1
    fi
    xdotool keydown --window "$window" Escape
    if ! timeout 10 tail --pid="$pid" -f /dev/null; then
        echo "still running 10 s after Escape"
        kill "$pid"
        return 1
    fi
    wait "$pid"
}
check "the program maps its window on :$display, and Escape ends it" window_maps_and_escape_ends_it

if $install; then
    mapfile -t listed < <(dpkg -L kazune)
    echo "purging kazune with apt"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q kazune >"$scratch/apt.log" 2>&1 ||
        { cat "$scratch/apt.log"; exit 1; }
    installed=false
    left=()
    for path in "${listed[@]}"; do
        [ "$path" = /. ] && continue
        [ -n "${existed[$path]:-}" ] || { [ ! -e "$path" ] && [ ! -L "$path" ]; } || left+=("$path")
    done
    check "dpkg: kazune not installed" \
        test "$(dpkg-query -W -f='${db:Status-Status}' kazune 2>/dev/null || echo not-installed)" = not-installed
    check "nothing of kazune left" test ${#left[@]} -eq 0
    [ ${#left[@]} -eq 0 ] || printf 'left behind: %s\n' "${left[@]}"
    echo "the package listed ${#listed[@]} paths; ${#existed[@]} were there before it"
fi
exit $status
