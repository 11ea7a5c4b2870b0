#!/usr/bin/env bash
# Kazune's start-up on Windows, under Wine on Xvfb: the time from starting
# the program until the X server maps its window (bench/map_time, built here
# for Linux, on the monotonic clock), for kazune.exe and for a bare Win32
# dialog of the same template and resources (windows_bare_dialog), in turns
# in one run:
#   warm: with a Wine server already running (wineserver -p), RUNS times each;
#   cold: with no Wine server, which the start must bring up, COLD_RUNS times.
# Compare the two programs with each other, never with Linux programs.
#   bench/windows/window_times.sh [BUILD_DIR]   (a Windows build; build-win)
# Run it alone: it measures against the clock.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
build=$(cd "${1:-build-win}" && pwd)
runs=${RUNS:-11}
cold_runs=${COLD_RUNS:-5}
cmake --build "$build" --target kazune windows_bare_dialog >/dev/null
kazune=$build/win/kazune.exe
bare=$build/bench/windows/windows_bare_dialog.exe

export LC_ALL=C.UTF-8
. tests/wine/wine_env.sh
wine_env_setup "${KAZUNE_WINE_DIR:-$build/wine}"
. tests/windows/sound_server.sh
trap 'wineserver -k >/dev/null 2>&1 </dev/null; sound_cleanup' EXIT
map_time=$sound_dir/map_time
g++ -O2 -o "$map_time" bench/map_time.cpp -lX11
export DISPLAY=${KAZUNE_BENCH_DISPLAY:-:82}
Xvfb "$DISPLAY" -screen 0 640x400x24 -nolisten tcp >/dev/null 2>&1 &
sound_pids+=($!)
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done

# One start of a program: its time in milliseconds. map_time kills the
# program once its window is mapped; Wine's output goes to a file.
start_once() { "$map_time" wine "$1" 2>>"$sound_dir/wine.log" </dev/null; }
summary() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { printf "median %.0f, lowest %.0f, highest %.0f (of %d)", v[int((NR + 1) / 2)], v[1], v[NR], NR }'; }

declare -A warm cold
wine_env_start
# One start of each first, not counted: the files come into the page cache.
for program in "$kazune" "$bare"; do start_once "$program" >/dev/null; done
for _ in $(seq "$runs"); do
    for program in "$kazune" "$bare"; do
        warm[$program]+="$(start_once "$program") "
        sleep 0.2
    done
done
for _ in $(seq "$cold_runs"); do
    for program in "$kazune" "$bare"; do
        wineserver -k >/dev/null 2>&1 </dev/null || true
        wineserver -w >/dev/null 2>&1 </dev/null || true
        cold[$program]+="$(start_once "$program") "
    done
done

echo "start-up to the mapped window under Wine 8, ms:"
printf '  %-28s %s\n' "kazune.exe, server running" "$(summary <<<"${warm[$kazune]}")"
printf '  %-28s %s\n' "bare dialog, server running" "$(summary <<<"${warm[$bare]}")"
printf '  %-28s %s\n' "kazune.exe, cold" "$(summary <<<"${cold[$kazune]}")"
printf '  %-28s %s\n' "bare dialog, cold" "$(summary <<<"${cold[$bare]}")"
