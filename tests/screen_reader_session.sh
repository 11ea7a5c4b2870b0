#!/usr/bin/env bash
# A desktop session for the real screen reader: Orca on Xvfb, with a session
# bus and an accessibility bus of its own, speaking through speech-dispatcher
# into a file, one utterance a line, and a PulseAudio null sink of its own,
# so that readings take their real time. Runs a test in it:
#   tests/screen_reader_session.sh BUILD_DIR PRODUCT COMMAND [ARGS...]
# PRODUCT (the program, or the page's site folder) is copied into the
# session's folder, with tests/ and tools/ of this checkout; COMMAND runs from
# that copy of the checkout as
#   COMMAND ARGS... PRODUCT_COPY SPOKEN_FILE WORK_DIR
# once Orca has said it is on, under LANG=ja_JP.UTF-8 (the locale is made
# once in BUILD_DIR). The session's status is COMMAND's.
#
# Orca will not start while another Orca of the same user runs, anywhere on
# the machine. Run as root, the session makes a user of its own for the run
# and takes it away afterwards; run as anyone else, it skips (exit 77) if
# that user already runs an Orca.
#
# The checkout and the build folder need be open to no one else: a
# checkout in root's home, which others cannot enter, serves as well as any.
set -euo pipefail

if [ "${1:-}" != --session ]; then
    build=$(cd "$1" && pwd)
    product=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
    shift 2
    cd "$(dirname "$0")/.."
    if [ "$(id -u)" -ne 0 ] && pgrep -u "$(id -u)" -x orca >/dev/null; then
        echo "SKIPPED: an Orca of this user is running already" >&2
        exit 77
    fi
    locpath=$(tests/japanese_locale.sh "$build")
    # In /tmp, where every user may enter, whatever TMPDIR says.
    work=$(mktemp -d -p /tmp kazune-screen-reader.XXXXXX)
    chmod 755 "$work"
    trap 'rm -rf "$work"' EXIT
    kit=$work/kit
    mkdir -p "$kit/locale"
    cp -R tests tools "$kit/"
    find "$kit" -name __pycache__ -prune -exec rm -rf {} +
    cp -R "$product" "$kit/product"
    cp -R "$locpath/ja_JP.UTF-8" "$kit/locale/"
    if [ "$(id -u)" -ne 0 ]; then
        status=0
        "$kit/tests/screen_reader_session.sh" --session "$work" "$@" || status=$?
        exit $status
    fi
    user=kazune-sr-$$
    useradd --system --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin --user-group "$user"
    uid=$(id -u "$user")
    end_user() {
        # Whatever still runs as this user was started by this session.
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
    chown -R "$user:" "$work"
    cd "$work"
    status=0
    runuser -u "$user" -- "$kit/tests/screen_reader_session.sh" --session "$work" "$@" || status=$?
    exit $status
fi

# The session, as the test's user, from its own folder.
work=$2
shift 2
kit=$work/kit
cd "$kit"
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
# Room for a browser's window as well as the program's.
# shellcheck disable=SC2034 # read by tools/headless_desktop.sh
headless_screen=1280x800x24
. tools/headless_desktop.sh ""
export HOME=$work/home
mkdir -p "$HOME"

export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=0
export LOCPATH=$kit/locale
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

# Orca's own preferences, its defaults but one: it does not read a web page
# through as the page loads. With speech that takes no time, as here, that
# reading runs on to the page's end after the page has put the focus on a
# control, and leaves Orca's idea of the focus on the last one it read.
mkdir -p "$work/orca"
cat >"$work/orca/user-settings.conf" <<CONF
{"general": {"sayAllOnLoad": false}, "profiles": {"default": {"profile": ["Default", "default"]}},
 "pronunciations": {}, "keybindings": {}}
CONF
orca_debug=()
[ -z "${KAZUNE_ORCA_DEBUG:-}" ] || orca_debug=(--debug-file "$KAZUNE_ORCA_DEBUG")
orca -u "$work/orca" "${orca_debug[@]}" >"$work/orca.log" 2>&1 &
headless_pids+=($!)

started=$SECONDS
for _ in $(seq 600); do
    grep -qx "Screen reader on\.\?" "$spoken" && break
    sleep 0.1
done
if ! grep -qx "Screen reader on\.\?" "$spoken"; then
    echo "Orca did not start" >&2
    tail -n 20 "$work/orca.log" >&2
    exit 1
fi
echo "Orca is on, $((SECONDS - started)) s after it was started" >&2

status=0
"$@" "$kit/product" "$spoken" "$work" || status=$?
if [ $status -ne 0 ]; then
    echo "--- everything spoken:" >&2
    cat "$spoken" >&2
    tail -n 20 "$work/orca.log" >&2
fi
exit $status
