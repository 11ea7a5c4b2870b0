#!/usr/bin/env bash
# Measures Kazune's start-up under Xvfb, with a PulseAudio server of its own,
# in a Release build of its own (build-release/): the time from starting a
# program until the X server maps its first top-level window (bench/map_time,
# on the monotonic clock), for Kazune and two yardsticks built the same way:
# a bare QDialog, and a dialog with the same Japanese text in the same fonts
# and four plain controls (bench/text_dialog). The three are started in turn,
# RUNS times each (15 unless told). Then the time from each way of ending
# Kazune mid-reading to the process's end (tests/process_end_test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-15}

tools/deps.sh build test desktop
tools/build.sh build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
. tools/headless_desktop.sh :96

programs=(build-release/kazune build-release/bench/bare_dialog build-release/bench/text_dialog)
declare -A times
# One start of each first, not counted: the fonts and libraries come into
# the page cache for all three alike.
for program in "${programs[@]}"; do build-release/bench/map_time "$program" >/dev/null; done
for _ in $(seq "$runs"); do
    for program in "${programs[@]}"; do
        times[$program]+="$(build-release/bench/map_time "$program" 2>/dev/null) "
    done
done

# Median, lowest and highest of a list of figures.
summary() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f (%.1f–%.1f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "start-up to the first mapped window, ms, median (lowest–highest) of $runs:"
printf '  %-14s %s\n' Kazune "$(summary <<<"${times[build-release/kazune]}")"
printf '  %-14s %s\n' "bare QDialog" "$(summary <<<"${times[build-release/bench/bare_dialog]}")"
printf '  %-14s %s\n' "text dialog" "$(summary <<<"${times[build-release/bench/text_dialog]}")"
kazune=$(median <<<"${times[build-release/kazune]}")
text=$(median <<<"${times[build-release/bench/text_dialog]}")
awk -v k="$kazune" -v t="$text" 'BEGIN { printf "  Kazune / text dialog: %.2f\n", k / t }'

headless_cleanup
trap - EXIT
echo "ending Kazune mid-reading, to the process's end:"
tests/process_end_test.sh build-release | sed 's/^/  /'
