#!/usr/bin/env bash
# Runs a Windows test program under Wine, in Kazune's Wine prefix beside the
# program (made on first use): tests/wine/run.sh PROGRAM ARGS...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine_env.sh"
program=$1
shift
dir=${KAZUNE_WINE_DIR:-$(cd "$(dirname "$program")" && pwd -P)/wine}
# Several tests may make the prefix at once: one makes it, the others wait.
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
wine_env_setup "$dir"
# A Wine server and Wine's own background programs that stay for a while
# after the last program, started here with their output to /dev/null: those
# that a program starts take over its standard output and error, and the
# test runner would wait for them to let go.
if ! wineserver -k0 2>/dev/null; then
    wineserver -p30 </dev/null >/dev/null 2>&1
    wine wineboot </dev/null >/dev/null 2>&1 || true
fi
flock -u 9
exec wine "$program" "$@"
