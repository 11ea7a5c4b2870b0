#!/usr/bin/env bash
# Every way the real program ends in the middle of a reading, under Xvfb
# with a sound server of its own: the display going away, SIGTERM, SIGINT
# (Ctrl+C) and the window's close. Each must end the sound and the process
# within a second, with nothing reported by the sanitizers. Prints the time
# from the event to the process's end.
#   tests/process_end_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
. tools/headless_desktop.sh :93
# Under AddressSanitizer what counts is a use after free; the leak check
# would report the system's own font and D-Bus libraries, which keep some
# memory to the end of any Qt program.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
failed=0

for way in display SIGTERM SIGINT close; do
    display=$DISPLAY
    xvfb=""
    if [ "$way" = display ]; then
        # A display of its own, to be taken away.
        display=:94
        Xvfb "$display" -screen 0 640x400x24 -nolisten tcp &
        xvfb=$!
        until DISPLAY=$display xdpyinfo >/dev/null 2>&1; do sleep 0.05; done
    fi
    # A script starts its background jobs with SIGINT ignored, and the
    # program keeps a signal it was started with ignored; a terminal's
    # Ctrl+C reaches a program that was not.
    DISPLAY=$display env --default-signal=INT "$build/kazune" 2>"$headless_dir/stderr" &
    pid=$!
    window=$(DISPLAY=$display xdotool search --sync --onlyvisible --name 'かずね' | head -n 1)
    DISPLAY=$display xdotool key --window "$window" Return
    sleep 0.7
    playing=$(pactl list short sink-inputs | wc -l)
    start=$(now_ms)
    case $way in
    display) kill "$xvfb" ;;
    SIGTERM) kill -TERM "$pid" ;;
    SIGINT) kill -INT "$pid" ;;
    # The window goes on the key press, before xdotool sends the release.
    close) DISPLAY=$display xdotool key --window "$window" Escape 2>/dev/null || true ;;
    esac
    status=0
    wait "$pid" || status=$?
    took=$(($(now_ms) - start))
    [ -n "$xvfb" ] && wait "$xvfb" 2>/dev/null || true
    left=$(pactl list short sink-inputs | wc -l)
    echo "$way: the process ended ${took} ms after it (exit status $status)"
    problem=""
    [ "$playing" -eq 1 ] || problem="no reading was playing"
    [ "$left" -eq 0 ] || problem="the sound played on"
    [ "$took" -lt 1000 ] || problem="it took ${took} ms"
    ! grep -qE 'AddressSanitizer|runtime error|ThreadSanitizer' "$headless_dir/stderr" || problem="a sanitizer report"
    if [ -n "$problem" ]; then
        echo "FAILED ($way): $problem" >&2
        cat "$headless_dir/stderr" >&2
        failed=1
    fi
done
exit $failed
