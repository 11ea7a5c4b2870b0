#!/usr/bin/env bash
# Runs the Windows sound output's tests under Wine: tests/windows/sound_test.sh
# PROGRAM. First with a sound server of their own and a recorder of its null
# sink (every test but NoServer*), then with no server at all (NoServer*).
# Realtime: run alone. Wine's output goes to files, printed at the end.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1
. "$here/sound_server.sh"

"$here/../wine/run.sh" "$program" --gtest_filter='-NoServer*' >"$sound_dir/with-server.log" 2>&1 </dev/null
with=$?
PULSE_SERVER=unix:$sound_dir/no-server "$here/../wine/run.sh" "$program" --gtest_filter='NoServer*' \
    >"$sound_dir/no-server.log" 2>&1 </dev/null
without=$?

echo "== with a sound server"
grep -a -v '^ALSA lib' "$sound_dir/with-server.log"
echo "== with no sound server"
grep -a -v '^ALSA lib' "$sound_dir/no-server.log"
[ "$with" -eq 0 ] && [ "$without" -eq 0 ]
