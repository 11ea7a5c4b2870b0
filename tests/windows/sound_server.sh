# shellcheck shell=bash
# Sourced by the Windows sound test and bench: starts a PulseAudio server of
# their own with a null sink at the clips' rate, a stream of silence that
# keeps the sink at a short latency, and a recorder of the sink's monitor
# writing raw 16-bit stereo 44100 Hz samples to $KAZUNE_RECORDING. All of it
# ends, and its files go, when the calling script exits.

sound_dir=$(mktemp -d)
sound_pids=()
sound_cleanup() {
    for pid in "${sound_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$sound_dir"
}
trap sound_cleanup EXIT

export XDG_RUNTIME_DIR=$sound_dir/run PULSE_RUNTIME_PATH=$sound_dir/run/pulse
mkdir -m700 "$XDG_RUNTIME_DIR"
export PULSE_SERVER=unix:$sound_dir/native
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --system=false --use-pid-file=no \
    --log-target=file:"$sound_dir/pulse.log" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$sound_dir/native" \
    -L 'module-null-sink sink_name=null rate=44100 channels=2 norewinds=1' -L module-always-sink &
sound_server_pid=$!
sound_pids+=($!)
for _ in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null 2>&1 || { echo "the sound server did not start" >&2; exit 1; }
# Silence mixed in changes no sample: the recording stays bit-exact.
pacat --raw --rate=44100 --channels=2 --format=s16le --latency-msec=10 /dev/zero &
sound_pids+=($!)
export KAZUNE_RECORDING=$sound_dir/recording.raw
parec -d null.monitor --rate=44100 --channels=2 --format=s16le --raw --latency-msec=10 >"$KAZUNE_RECORDING" &
sound_pids+=($!)
for _ in $(seq 200); do [ -s "$KAZUNE_RECORDING" ] && break; sleep 0.05; done
# The monitor's first samples can come in fits.
sleep 0.5
