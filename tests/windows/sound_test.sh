#!/usr/bin/env bash
# Runs the Windows sound output's tests under Wine: tests/windows/sound_test.sh
# PROGRAM. First with a sound server of their own and a recorder of its null
# sink (every test but NoServer* and ServerKilled*), then with no server at
# all (NoServer*), then with the server killed mid-reading (ServerKilled*:
# the program makes a file when it is time, and the server is killed).
# Realtime: run alone. Wine's output goes to files, printed at the end.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1
. "$here/sound_server.sh"

"$here/../wine/run.sh" "$program" --gtest_filter='-NoServer*:ServerKilled*' >"$sound_dir/with-server.log" 2>&1 </dev/null
with=$?
PULSE_SERVER=unix:$sound_dir/no-server "$here/../wine/run.sh" "$program" --gtest_filter='NoServer*' \
    >"$sound_dir/no-server.log" 2>&1 </dev/null
without=$?
# A stopped server first (it answers nothing until continued), then the same
# server killed.
killed=0
for signal in STOP KILL; do
    export KAZUNE_KILL_SERVER=$sound_dir/signal-$signal KAZUNE_SERVER_SIGNAL=$signal
    (
        for _ in $(seq 1200); do
            if [ -e "$KAZUNE_KILL_SERVER" ]; then
                kill -"$signal" "$sound_server_pid"
                break
            fi
            sleep 0.05
        done
    ) &
    signaller=$!
    "$here/../wine/run.sh" "$program" --gtest_filter='ServerKilled*' >"$sound_dir/killed-$signal.log" 2>&1 \
        </dev/null
    code=$?
    echo "(SIG$signal: exit code $code)" >>"$sound_dir/killed-$signal.log"
    # With the server stopped, Wine's process ends with a segmentation fault
    # once the test is over, whatever the test found: there the test's own
    # verdict counts.
    if [ "$signal" = STOP ] && [ "$code" -eq 139 ]; then
        grep -q '^\[  PASSED  \] 1 test' "$sound_dir/killed-$signal.log" || killed=1
    else
        [ "$code" -eq 0 ] || killed=1
    fi
    kill "$signaller" 2>/dev/null || true
    kill -CONT "$sound_server_pid" 2>/dev/null || true
done

echo "== with a sound server"
grep -a -v '^ALSA lib' "$sound_dir/with-server.log"
echo "== with no sound server"
grep -a -v '^ALSA lib' "$sound_dir/no-server.log"
echo "== with the sound server stopped, then killed, mid-reading"
grep -a -h -v '^ALSA lib' "$sound_dir/killed-STOP.log" "$sound_dir/killed-KILL.log"
[ "$with" -eq 0 ] && [ "$without" -eq 0 ] && [ "$killed" -eq 0 ]
