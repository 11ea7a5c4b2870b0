#!/usr/bin/env bash
# Takes the README's screenshot: the real window in the middle of a reading,
# under Xvfb, with a PulseAudio server of its own so the reading takes its
# time. Writes doc/screenshot.png.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh build desktop
tools/build.sh build >/dev/null
. tools/headless_desktop.sh :97

build/kazune &
headless_pids+=($!)
window=""
until [ -n "$window" ]; do
    sleep 0.1
    window=$(xdotool search --name 'かずね' 2>/dev/null | head -n 1 || true)
done
sleep 0.5
# By keyboard alone: to the selector, pick 3桁, and Enter presses Start.
xdotool key --window "$window" Tab Down Down Return
sleep 1.5
mkdir -p doc
import -window "$window" doc/screenshot.png
echo "wrote doc/screenshot.png"
