#!/usr/bin/env bash
# Runs a Windows test program under Wine, in Kazune's Wine prefix beside the
# program (made on first use): tests/wine/run.sh PROGRAM ARGS...
set -Eeuo pipefail
trap 'echo "run.sh: \"$BASH_COMMAND\" failed (line $LINENO)" >&2' ERR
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
exec 9>&-

# The program's output goes to a file, and then on. A program that printed
# nothing at all and failed was never started by Wine (every test program
# prints before it tests anything): it gets a second try, and says so.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for try in 1 2; do
    status=0
    wine "$program" "$@" >"$out" || status=$?
    cat "$out"
    if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$try" -eq 2 ]; then
        exit "$status"
    fi
    echo "run.sh: Wine ended $(basename "$program") with $status before it printed anything; once more" >&2
done
