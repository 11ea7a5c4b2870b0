# shellcheck shell=bash
# Sourced by scripts that show the real window without a screen: starts a
# PulseAudio server of its own with a null sink, so readings take their time,
# and an Xvfb display on $1 (with no $1, on a free one of its choosing) of
# $headless_screen (640x400x24 unless set); both end, and their files go,
# when the calling script exits.

headless_dir=$(mktemp -d)
headless_pids=()
headless_cleanup() {
    for pid in "${headless_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$headless_dir"
}
trap headless_cleanup EXIT

export XDG_RUNTIME_DIR=$headless_dir/run PULSE_RUNTIME_PATH=$headless_dir/run/pulse HOME=$headless_dir/home
mkdir -m700 "$XDG_RUNTIME_DIR" "$HOME"
export PULSE_SERVER=unix:$headless_dir/native
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --system=false --use-pid-file=no \
    --log-target=file:"$headless_dir/pulse.log" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$headless_dir/native" \
    -L 'module-null-sink sink_name=null rate=44100 channels=2' -L module-always-sink &
headless_pids+=($!)
until pactl info >/dev/null 2>&1; do sleep 0.05; done

if [ -n "${1:-}" ]; then
    export DISPLAY=$1
    Xvfb "$DISPLAY" -screen 0 "${headless_screen:-640x400x24}" -nolisten tcp &
    headless_pids+=($!)
else
    # It writes the display it took.
    Xvfb -displayfd 3 -screen 0 "${headless_screen:-640x400x24}" -nolisten tcp 3>"$headless_dir/display" \
        2>"$headless_dir/xvfb.log" &
    headless_pids+=($!)
    until [ -s "$headless_dir/display" ]; do sleep 0.05; done
    DISPLAY=:$(head -n 1 "$headless_dir/display")
    export DISPLAY
fi
until xdpyinfo >/dev/null 2>&1; do sleep 0.05; done
