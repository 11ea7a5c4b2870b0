#!/usr/bin/env bash
# Takes the README's screenshot: the real window in the middle of a reading,
# under Xvfb, with a PulseAudio server of its own so the reading takes its
# time. Writes doc/screenshot.png.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh test
missing=()
for package in xvfb xdotool imagemagick x11-utils; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)" = installed ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
tools/build.sh build

dir=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$dir/run PULSE_RUNTIME_PATH=$dir/run/pulse HOME=$dir/home
mkdir -p -m700 "$XDG_RUNTIME_DIR" "$HOME"
export PULSE_SERVER=unix:$dir/native
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --system=false --use-pid-file=no \
    --log-target=file:"$dir/pulse.log" -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
    -L 'module-null-sink sink_name=null rate=44100 channels=2' -L module-always-sink &
pids+=($!)
until pactl info >/dev/null 2>&1; do sleep 0.05; done

export DISPLAY=:97
Xvfb "$DISPLAY" -screen 0 640x400x24 -nolisten tcp &
pids+=($!)
until xdpyinfo >/dev/null 2>&1; do sleep 0.05; done
# A plain grey desktop behind the window.
xsetroot -solid '#5a6f80' 2>/dev/null || true

build/kazune &
pids+=($!)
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
