#!/usr/bin/env bash
# Kazune's real Windows program under Wine on Xvfb, driven with keys as a
# user drives it, with a PulseAudio null sink of its own whose sound is
# recorded (sound_server.sh), and a screen reader's view of it from another
# process (event_log: live-region and name changes with the names read
# back). The dialog's controls are read from another process too
# (window_probe). Checks, in one run of the program and one without sound:
#   - it starts Ready: the texts, Again disabled, 1桁, the focus on Start;
#   - with no sound server the title says 音が出ません; the close box ends it;
#   - Return starts a reading, which is the displayed problem's clips in
#     order with no silence at the joins and nothing after; it ends Answered;
#   - Tab moves to Again, whose Return reads the same problem again, the
#     focus going back to Start as Again is disabled;
#   - Return during a reading stops it at a clip's end with nothing after;
#   - Tab reaches the selector, typed text chooses the count, text naming
#     nothing gives way to it, and Return there presses Start;
#   - Escape mid-reading ends the sound and the process at once;
#   - each problem is told once, when its reading ends, through the
#     display's live region, and Start's new captions are named.
#   tests/windows/window_test.sh BUILD_DIR
# Realtime: run alone. Wine's output goes to files.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
kazune=$build/win/kazune.exe
probe=$build/tests/windows/window_probe.exe
event_log=$build/tests/windows/event_log.exe
reading_check=$build/tests/windows/reading_check.exe
# Wine passes arguments on in the Unix locale's character set: UTF-8.
export LC_ALL=C.UTF-8
. "$here/../wine/wine_env.sh"
wine_env_setup "${KAZUNE_WINE_DIR:-$build/wine}"
. "$here/sound_server.sh"
work=$sound_dir
window_cleanup() {
    touch "$work/stop-events"
    wineserver -k >/dev/null 2>&1 </dev/null
    sound_cleanup
}
trap window_cleanup EXIT

export DISPLAY=${KAZUNE_TEST_DISPLAY:-:81}
Xvfb "$DISPLAY" -screen 0 640x400x24 -nolisten tcp >/dev/null 2>&1 &
sound_pids+=($!)
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
wine_env_start

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The dialog's state, read from another process: key=value lines in $state.
state=$work/state
wait_for() { # KEY VALUE TIMEOUT_MS
    wine "$probe" wait "$1" "$2" "$3" >"$state" 2>/dev/null </dev/null && return 0
    fail "$1 never became \"$2\" (within $3 ms): \"$(field "$1")\""
    return 1
}
field() { sed -n "s/^$1=//p" "$state" | tr -d '\r'; }
expect() { # KEY VALUE...: the last state read has each KEY at its VALUE
    while [ $# -ge 2 ]; do
        [ "$(field "$1")" = "$2" ] || fail "$1 is \"$(field "$1")\", not \"$2\""
        shift 2
    done
}
key() { xdotool key --window "$window" "$@"; }

# The recording, in frames so far.
frames() { echo $(($(stat -c %s "$KAZUNE_RECORDING") / 4)); }

# Silences at joins and holes in clips, Kazune's and a bare player's: Wine
# drops 5-35 ms now and then whoever plays, and a drop in a clip's silent
# start or end is heard as a silence at a join. Each reading checked is
# played again by the bare player (every clip queued at once) in the same
# run, and Kazune may have one silence more than it over the whole test:
# Wine's drops come in clusters. A fault of Kazune's own that silences a
# join in every reading has three.
kazune_silences=0
bare_silences=0
check_recording() { # FROM PROBLEM MODE: sets $report and $silences
    local out=$work/heard
    wine "$reading_check" "$KAZUNE_RECORDING" "$1" "$2" "$3" >"$out" 2>/dev/null </dev/null
    local status=$?
    report=$(tr -d '\r' <"$out" | grep -v '^silences ')
    silences=$(tr -d '\r' <"$out" | sed -n 's/^silences //p')
    [ -n "$silences" ] || silences=0
    return "$status"
}
# Whether the recording from frame FROM holds PROBLEM's reading (MODE whole
# or stopped): the clips in order and nothing after; then the bare player's
# reading of the same problem.
heard_as_read() { # FROM PROBLEM MODE
    sleep 0.4 # what is still in the server and the recorder
    check_recording "$1" "$2" "$3" || fail "the $3 reading of $2 was not heard as read"
    echo "  $3 reading of $2: $report"
    kazune_silences=$((kazune_silences + silences))
    local bare_from played=0
    bare_from=$(frames)
    # The recording says whether the bare player played: on a 2-core
    # machine Wine's process has been seen to die of a segmentation fault
    # as it ended, after its reading had been heard whole.
    wine "$reading_check" play "$2" >/dev/null 2>&1 </dev/null || played=$?
    sleep 0.4
    check_recording "$bare_from" "$2" whole \
        || fail "the bare player's reading of $2 was not heard (the player's exit status: $played)"
    echo "  the bare player's reading of $2: $report"
    bare_silences=$((bare_silences + silences))
}

# What a screen reader was told since line FROM of the event log.
events=$work/events
event_lines() { wc -l <"$events"; }
told_since() { tail -n +$(($1 + 1)) "$events" | tr -d '\r'; }
# The problem was told once since line FROM, through the live region, with
# its text.
told_once() { # FROM PROBLEM
    local live
    live=$(told_since "$1" | awk '$2 == "live"' | cut -d' ' -f3-)
    [ "$live" = "1002 $2" ] || fail "the live region told \"$(echo "$live" | tr '\n' '|')\", not once \"1002 $2\""
}
named_since() { # FROM WHO NAME: a name change of WHO to NAME since line FROM
    told_since "$1" | cut -d' ' -f2- | grep -qxF "name $2 $3" ||
        fail "no name change of $2 to \"$3\""
}

start_kazune() {
    wine "$kazune" >"$work/kazune.log" 2>&1 </dev/null &
    kazune_pid=$!
    window=$(timeout 30 xdotool search --sync --onlyvisible --name 'かずね' | head -n 1)
    if [ -z "$window" ]; then
        fail "no window"
        xwininfo -root -tree | grep -v '^ *$' | sed 's/^/  /'
        grep -av '^ALSA lib' "$work/kazune.log"
        exit 1
    fi
    wait_for start.enabled 1 10000
}
# Closes the dialog with Escape; the process must end at once. Last in a
# run: the key's release comes when the window has gone, and Wine, which
# never sees it, closes the next dialog it starts as if Escape were pressed.
close_with_escape() {
    local begin took status=0
    begin=$(now_ms)
    key Escape 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$kazune_pid" 2>/dev/null || break; sleep 0.01; done
    took=$(($(now_ms) - begin))
    if kill -0 "$kazune_pid" 2>/dev/null; then
        fail "the program still runs ${took} ms after Escape"
        kill "$kazune_pid" 2>/dev/null
    fi
    wait "$kazune_pid" || status=$?
    echo "  Escape: the process ended ${took} ms after it (exit status $status)"
}

wine "$event_log" "Z:${work//\//\\}\\stop-events" >"$events" 2>&1 </dev/null &
sound_pids+=($!)
for _ in $(seq 200); do grep -q hooked "$events" 2>/dev/null && break; sleep 0.05; done
grep -q hooked "$events" || fail "the accessibility event hook did not start"
begun=$SECONDS

echo "== No sound server"
PULSE_SERVER=unix:$work/no-server start_kazune
expect title かずね start はじめ start.enabled 1 again もう一度 again.enabled 0 display かずね digits 1桁 focus 1000
told=$(event_lines)
key Return
wait_for title "音が出ません — かずね" 5000
wait_for start 次へ 5000
expect again.enabled 1
nosound=$(field display)
sleep 0.3
told_once "$told" "$nosound"
# Wine names no whole window: the title as it was when the event came.
named_since "$told" window "text:音が出ません — かずね"
# The close box: the window and the process go.
wine "$probe" close >/dev/null 2>&1 </dev/null
wait "$kazune_pid" || fail "the program ended with status $?"

echo "== Ready, with sound"
start_kazune
expect title かずね start はじめ start.enabled 1 again もう一度 again.enabled 0 display かずね digits 1桁 focus 1000

echo "== Return: a reading to its end"
from=$(frames) told=$(event_lines)
key Return
wait_for start 中止 3000
problem=$(field display)
[[ $problem =~ ^[1-9](\+[1-9]){3}=[0-9]+$ ]] || fail "the display shows \"$problem\", not a one-digit problem"
expect again.enabled 0 focus 1000
sleep 1
[ -z "$(told_since "$told" | awk '$2 == "live"')" ] || fail "the problem was told while it was being read"
wait_for start 次へ 20000
expect again.enabled 1 focus 1000 display "$problem"
heard_as_read "$from" "$problem" whole
told_once "$told" "$problem"
named_since "$told" 1000 中止
named_since "$told" 1000 次へ

echo "== Tab to Again, Return: the same problem again"
key Tab
wait_for focus 1001 2000
from=$(frames) told=$(event_lines)
key Return
wait_for start 中止 3000
# Again, disabled with the focus, hands it to Start.
expect display "$problem" again.enabled 0 focus 1000
wait_for start 次へ 20000
heard_as_read "$from" "$problem" whole
told_once "$told" "$problem"

echo "== Return, Return: a new problem, stopped"
from=$(frames) told=$(event_lines)
key Return
wait_for start 中止 3000
stopped=$(field display)
sleep 1.5
key Return
wait_for start 次へ 3000
expect again.enabled 0 start.enabled 1 focus 1000 display "$stopped"
heard_as_read "$from" "$stopped" stopped
told_once "$told" "$stopped"

echo "== Tab to the selector, typed counts, Return there; Escape mid-reading"
key Tab
wait_for focus 1003 2000
# The field's text is selected when the focus comes to it.
key 3
wait_for digits 3桁 2000
key End shift+Home x
wait_for digits x 2000
from=$(frames)
key Return
wait_for start 中止 3000
three=$(field display)
expect digits 3桁
[[ $three =~ ^[1-9][0-9]{2}(\+[1-9][0-9]{2}){3}=[0-9]+$ ]] || fail "the display shows \"$three\", not a three-digit problem"
sleep 1
[ "$(pactl list short sink-inputs | wc -l)" -eq 2 ] || fail "no reading was playing"
close_with_escape
sleep 0.3
[ "$(pactl list short sink-inputs | wc -l)" -eq 1 ] || fail "the sound played on after the program ended"

echo "== silences at joins and holes in clips: Kazune $kazune_silences, the bare player $bare_silences"
[ "$kazune_silences" -le $((bare_silences + 1)) ] ||
    fail "Kazune's readings had $kazune_silences silences, the bare player's $bare_silences"

echo "== what a screen reader was told (milliseconds, kind, control, name)"
tr -d '\r' <"$events" | sed 's/^/  /'
echo "== $((SECONDS - begun)) s; $failures failure(s)"
[ "$failures" -eq 0 ]
