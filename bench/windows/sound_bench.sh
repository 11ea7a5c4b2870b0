#!/usr/bin/env bash
# The Windows sound output under Wine against the bare waveOut player, in
# turns in one run, on a quiet machine and on one kept as busy as a build
# beside it would keep it (tests/support/busy_machine.sh: a load of about four
# on two cores): bench/windows/sound_bench.sh BUILD_DIR [READINGS [STOPS [LOAD]]]
# (a Windows build with its tests; default 10 readings of each and 6 stops;
# LOAD quiet, busy or both, the default). With both, each round plays every
# player quiet and then busy: the busy machine's processes are stopped
# (SIGSTOP) and continued between them, so that both loads see the same other
# work on the machine. Run it alone: it measures against the clock. Each
# reading's line gives the share of the processors that was busy while it
# played, whoever kept them busy. With KAZUNE_BENCH_PRIORITY=1 Kazune
# plays a third time in each round, at the time-critical thread priority
# alone.
#
# What the method resolves: silences and holes to the frame (about 23 µs),
# since the null sink's recording is bit-exact and every clip is found in it
# sample for sample. The first sound and the stop window are positions in the
# recording taken when the program wrote and when it stopped, so they carry
# the recorder's own latency (10 ms asked): figures under about 10 ms mean
# "within the recorder's latency", and the stop window heard errs long by up
# to that. The stop window as the output's model tells it is exact for the
# model, not for the ear. The reading thread's wake-ups are read on the
# program's steady clock; how late a wait returned is counted from the due
# time its model gave at the end, so a look that moved the due time counts
# from where it moved to.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
readings=${2:-10}
stops=${3:-6}
case ${4:-both} in
quiet) loads=quiet ;;
busy) loads=busy ;;
both) loads=quiet,busy ;;
*)
    echo "LOAD is quiet, busy or both" >&2
    exit 2
    ;;
esac
program=$build/bench/windows/windows_sound_bench.exe
[ -f "$program" ] || { echo "no $program: build the target windows_sound_bench" >&2; exit 1; }
. "$here/../../tests/windows/sound_server.sh"

busy_pid=
watcher_pid=
end_busy() {
    [ -z "$watcher_pid" ] || kill "$watcher_pid" 2>/dev/null || true
    if [ -n "$busy_pid" ]; then
        # A stopped process takes SIGTERM only once continued.
        kill -CONT -- "-$busy_pid" 2>/dev/null || true
        kill -TERM "$busy_pid" 2>/dev/null || true
        wait "$busy_pid" 2>/dev/null || true
    fi
    busy_pid=
    watcher_pid=
}
trap 'end_busy; sound_cleanup' EXIT
if [ "$loads" != quiet ]; then
    # A session of its own, so that the busy machine and every process it
    # starts can be stopped and continued together.
    setsid "$here/../../tests/support/busy_machine.sh" "$sound_dir/busy" >/dev/null 2>&1 &
    busy_pid=$!
    export KAZUNE_LOAD=$sound_dir/load
    echo quiet >"$KAZUNE_LOAD"
    sleep 1
    kill -STOP -- "-$busy_pid"
    (
        state=quiet
        while sleep 0.1; do
            wanted=$(tr -d '\r' <"$KAZUNE_LOAD" 2>/dev/null) || continue
            [ "$wanted" = "$state" ] && continue
            case $wanted in
            busy) kill -CONT -- "-$busy_pid" ;;
            quiet) kill -STOP -- "-$busy_pid" ;;
            *) continue ;;
            esac
            state=$wanted
        done
    ) &
    watcher_pid=$!
fi

status=0
"$here/../../tests/wine/run.sh" "$program" "$readings" "$stops" "$loads" >"$sound_dir/bench.out" \
    2>"$sound_dir/bench.err" </dev/null || status=$?
end_busy
grep -a -v '^ALSA lib' "$sound_dir/bench.err" || true
echo
cat "$sound_dir/bench.out"
echo
echo "joins: silence before each clip that follows a whole one; holes: clips not found whole and bit-exact"
echo "(Wine inserts its own silences into any player's stream, and one that falls in a clip's silent end"
echo "counts as a silence at the join: compare with the bare player of the same run, which queues every clip"
echo "at once, so that its silences at joins are Wine's alone). woke after it was due: how long after the"
echo "model's due time for the next clip the reading thread's wait returned; the clip is due the reaction time"
echo "and two device periods before the read that would find the stream short, so a wake later than that"
echo "margin leaves a silence at the join. first sound: from the first write until the first clip begins in"
echo "the recording (the recorder's latency, about 10 ms, is the method's resolution). stop window: from the"
echo "stop point until the end of the clip stopped at, as heard in the recording (errs long by up to the"
echo "recorder's latency) and as the model tells it."
exit "$status"
