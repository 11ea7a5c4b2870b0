#!/usr/bin/env bash
# The drill under the real screen reader: Orca on Xvfb, with a session bus
# and an accessibility bus of its own, speaking through speech-dispatcher
# into a file (tests/screen_reader.py drives the window with keys and reads
# that file). Runs Kazune with a PulseAudio null sink, so that readings take
# their real time, and again with no sound server.
#
# Orca will not start while another Orca of the same user runs, anywhere on
# the machine. Run as root, the test makes a user of its own for the run and
# takes it away afterwards; run as anyone else, it skips (exit 77) if that
# user already runs an Orca.
#   tests/screen_reader_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."

if [ "${2:-}" != --session ]; then
    locpath=$(tests/japanese_locale.sh "$build")
    work=$(mktemp -d)
    chmod 755 "$work"
    if [ "$(id -u)" -ne 0 ]; then
        if pgrep -u "$(id -u)" -x orca >/dev/null; then
            echo "SKIPPED: an Orca of this user is running already" >&2
            rm -rf "$work"
            exit 77
        fi
        status=0
        "$0" "$build" --session "$work" "$locpath" || status=$?
        rm -rf "$work"
        exit $status
    fi
    user=kazune-sr-$$
    useradd --system --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin --user-group "$user"
    uid=$(id -u "$user")
    end_user() {
        # Whatever still runs as this user was started by this test.
        local left
        left=$(pgrep -u "$uid" | tr '\n' ' ' || true)
        # shellcheck disable=SC2086 # process ids
        [ -z "$left" ] || kill $left 2>/dev/null || true
        sleep 0.2
        left=$(pgrep -u "$uid" | tr '\n' ' ' || true)
        # shellcheck disable=SC2086 # process ids
        [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
        userdel "$user" 2>/dev/null || true
        if getent group "$user" >/dev/null; then groupdel "$user" 2>/dev/null || true; fi
        rm -rf "$work"
    }
    trap end_user EXIT
    chown "$user:" "$work"
    status=0
    runuser -u "$user" -- "$0" "$build" --session "$work" "$locpath" || status=$?
    exit $status
fi

# The session, as the test's user.
work=$3
locpath=$4
. tools/headless_desktop.sh :92
export HOME=$work/home
mkdir -p "$HOME"

export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=0
export LOCPATH=$locpath
export LANG=ja_JP.UTF-8 LC_ALL=
unset LANGUAGE
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
dbus_pid=$(dbus-daemon --session --fork --address="$DBUS_SESSION_BUS_ADDRESS" --print-pid)
headless_pids+=("$dbus_pid")
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
headless_pids+=($!)

# speech-dispatcher writes each utterance as a line of the spoken file.
spoken=$work/spoken.txt
speechd=$work/speechd
mkdir -p "$speechd/modules"
: >"$spoken"
cat >"$speechd/speechd.conf" <<CONF
AudioOutputMethod "libao"
LogLevel 2
DefaultModule "file"
AddModule "file" "sd_generic" "file.conf"
DefaultLanguage "ja"
CONF
cat >"$speechd/modules/file.conf" <<CONF
GenericExecuteSynth "printf '%s\\\\n' \\'\$DATA\\' >>$spoken"
GenericLanguage "ja" "ja" "utf-8"
GenericLanguage "en" "en" "utf-8"
AddVoice "ja" "MALE1" "ja"
AddVoice "en" "MALE1" "en"
CONF
printf 'default_driver=null\n' >"$HOME/.libao"
export SPEECHD_ADDRESS=unix_socket:$work/speechd.sock
speech-dispatcher -s -t 0 -C "$speechd" -c unix_socket -S "$work/speechd.sock" >"$work/speechd.log" 2>&1 &
headless_pids+=($!)

orca_debug=()
[ -z "${KAZUNE_ORCA_DEBUG:-}" ] || orca_debug=(--debug-file "$KAZUNE_ORCA_DEBUG")
orca -u "$work/orca" "${orca_debug[@]}" >"$work/orca.log" 2>&1 &
headless_pids+=($!)

status=0
/usr/bin/python3 "$here/screen_reader.py" "$build/kazune" "$spoken" "$work" || status=$?
if [ $status -ne 0 ]; then
    echo "--- everything spoken:" >&2
    cat "$spoken" >&2
    tail -n 20 "$work/orca.log" >&2
fi
exit $status
