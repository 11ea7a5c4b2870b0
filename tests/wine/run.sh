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
# The server stays a while after the last program, for the next test.
wine_env_start 30
flock -u 9
exec wine "$program" "$@"
