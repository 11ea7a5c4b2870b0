#!/usr/bin/env bash
# Takes the README's screenshots of the real window, under Xvfb with a small
# window manager (so that the title shows) and a PulseAudio server of its own
# so the reading takes its time:
#   doc/screenshot.png  in the middle of reading a three-digit problem;
#   doc/no-sound.png    with no sound server: the title says so;
#   doc/no-font.png     with Latin fonts only: a four-digit problem still fits.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh build desktop
tools/build.sh build >/dev/null
. tools/headless_desktop.sh :97
openbox >/dev/null 2>&1 &
headless_pids+=($!)
sleep 0.5
mkdir -p doc

# shoot FILE KEYS...: starts Kazune, gives it the keys, and takes its window
# with the frame.
shoot() {
    local file=$1 window="" pid
    shift
    build/kazune 2>>"$headless_dir/stderr" &
    pid=$!
    until [ -n "$window" ]; do
        sleep 0.1
        window=$(xdotool search --onlyvisible --name 'かずね' 2>/dev/null | head -n 1 || true)
    done
    sleep 0.5
    # By keyboard alone.
    xdotool key --window "$window" "$@"
    sleep 1.5
    import -frame -window "$window" "$file"
    kill "$pid"
    wait "$pid" || true
    echo "wrote $file"
}

# To the selector, pick 3桁, and Enter presses Start.
shoot doc/screenshot.png Tab Down Down Return
PULSE_SERVER=unix:$headless_dir/nothing-here shoot doc/no-sound.png Return
cat >"$headless_dir/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>$headless_dir/fc</cachedir></fontconfig>
CONF
FONTCONFIG_FILE=$headless_dir/fonts.conf shoot doc/no-font.png Tab Down Down Down Return
echo "what Kazune said on standard error:"
sort -u "$headless_dir/stderr"
