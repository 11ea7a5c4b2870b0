#!/usr/bin/env bash
# Measures, under Xvfb with a PulseAudio server of its own:
#  - the time from starting Kazune until its window is mapped, beside a bare
#    Qt dialog built the same way (median of several starts);
#  - the time from closing Kazune's window in the middle of a reading until
#    the process has ended.
# Needs a build in build/ (tools/test.sh); installs what else it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-10}

tools/deps.sh desktop

. tools/headless_desktop.sh :96

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Time until a window named $2 is mapped, for program $1.
start_time() {
    local start pid took
    start=$(now_ms)
    "$1" 2>/dev/null &
    pid=$!
    xdotool search --sync --onlyvisible --name "$2" >/dev/null
    took=$(($(now_ms) - start))
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo "$took"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

kazune=$(for _ in $(seq "$runs"); do start_time build/kazune 'かずね'; done | median)
bare=$(for _ in $(seq "$runs"); do start_time build/bench/bare_dialog 'bare dialog'; done | median)
echo "start-up to a mapped window (median of $runs): Kazune ${kazune} ms, bare Qt dialog ${bare} ms"

closes=()
for _ in $(seq "$runs"); do
    build/kazune 2>/dev/null &
    pid=$!
    window=$(xdotool search --sync --onlyvisible --name 'かずね' | head -n 1)
    xdotool key --window "$window" Return
    sleep 0.7
    start=$(now_ms)
    xdotool key --window "$window" Escape 2>/dev/null || true
    wait "$pid" || true
    closes+=($(($(now_ms) - start)))
done
close=$(printf '%s\n' "${closes[@]}" | median)
worst=$(printf '%s\n' "${closes[@]}" | sort -n | tail -n 1)
echo "closing mid-reading to the process's end (median / worst of $runs): ${close} ms / ${worst} ms"
