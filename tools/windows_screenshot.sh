#!/usr/bin/env bash
# Takes the README's picture of the Windows program, doc/windows.png: the
# dialog under Wine on Xvfb (Wine draws the frame and title itself), in the
# middle of reading a three-digit problem, with a sound server of its own so
# the reading takes its time.
#   tools/windows_screenshot.sh [BUILD_DIR]   (a Windows build; build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh windows desktop
build=$(cd "${1:-build-win}" && pwd)
cmake --build "$build" --target kazune >/dev/null
export LC_ALL=C.UTF-8
. tests/wine/wine_env.sh
wine_env_setup "${KAZUNE_WINE_DIR:-$build/wine}"
. tests/windows/sound_server.sh
trap 'wineserver -k >/dev/null 2>&1 </dev/null; sound_cleanup' EXIT
export DISPLAY=${KAZUNE_SCREENSHOT_DISPLAY:-:83}
Xvfb "$DISPLAY" -screen 0 640x400x24 -nolisten tcp >/dev/null 2>&1 &
sound_pids+=($!)
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done

wine "$build/win/kazune.exe" >"$sound_dir/kazune.log" 2>&1 </dev/null &
pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name 'かずね' | head -n 1)
sleep 0.5
# By keyboard alone: to the selector, 3桁, and Enter presses Start.
xdotool key --window "$window" Tab Down Down Return
sleep 1.5
mkdir -p doc
import -window "$window" doc/windows.png
kill "$pid" 2>/dev/null || true
echo "wrote doc/windows.png"
