#!/usr/bin/env bash
# The Windows sound output under Wine against the bare waveOut player, in
# turns in one run: bench/windows/sound_bench.sh BUILD_DIR [READINGS [STOPS]]
# (a Windows build with its tests; default 10 readings of each and 6 stops).
# Run it alone: it measures against the clock.
#
# What the method resolves: silences and holes to the frame (about 23 µs),
# since the null sink's recording is bit-exact and every clip is found in it
# sample for sample. The first sound and the stop window are positions in the
# recording taken when the program wrote and when it stopped, so they carry
# the recorder's own latency (10 ms asked): figures under about 10 ms mean
# "within the recorder's latency", and the stop window heard errs long by up
# to that. The stop window as the output's model tells it is exact for the
# model, not for the ear.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
readings=${2:-10}
stops=${3:-6}
program=$build/bench/windows/windows_sound_bench.exe
[ -f "$program" ] || { echo "no $program: build the target windows_sound_bench" >&2; exit 1; }
. "$here/../../tests/windows/sound_server.sh"
status=0
"$here/../../tests/wine/run.sh" "$program" "$readings" "$stops" >"$sound_dir/bench.out" 2>"$sound_dir/bench.err" \
    </dev/null || status=$?
grep -a -v '^ALSA lib' "$sound_dir/bench.err" || true
echo
cat "$sound_dir/bench.out"
echo
echo "joins: silence before each clip that follows a whole one; holes: clips not found whole and bit-exact"
echo "(Wine inserts its own silences into any player's stream: compare with the bare player of the same run)."
echo "first sound: from the first write until the first clip begins in the recording (the recorder's latency,"
echo "about 10 ms, is the method's resolution). stop window: from the stop point until the end of the clip"
echo "stopped at, as heard in the recording (errs long by up to the recorder's latency) and as the model tells it."
exit "$status"
