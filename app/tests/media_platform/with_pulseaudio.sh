#!/bin/sh
# Runs a test program against a PulseAudio server of its own, in a throw-away home, so the tests
# never touch the user's sound setup. The server has one 16 kHz mono null sink (the speaker) and,
# as the default source (the microphone), a remap of that sink's monitor: what the program plays
# it hears again. Qt lists no monitor sources, hence the remap.
set -eu
scratch=$(mktemp -d)
pulse_pid=""
cleanup() {
  if [ -n "$pulse_pid" ]; then
    kill "$pulse_pid" 2>/dev/null || true
    wait "$pulse_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache" XDG_DATA_HOME="$scratch/data"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE

cat >"$scratch/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speaker format=s16le rate=16000 channels=1
load-module module-remap-source master=speaker.monitor source_name=microphone
set-default-sink speaker
set-default-source microphone
PA

pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit --disable-shm=yes \
  --use-pid-file=no --system=no -n -F "$scratch/server.pa" --log-target=stderr \
  --log-level=error 2>"$scratch/pulse.log" &
pulse_pid=$!
# Tests that hold the server still (to see what waits on it) find it by this.
export BRINDAMEL_TEST_PULSE_PID="$pulse_pid"

tries=0
until pactl info >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$pulse_pid" 2>/dev/null; then
    echo "PulseAudio did not start:" >&2
    cat "$scratch/pulse.log" >&2
    exit 1
  fi
  sleep 0.05
done

status=0
"$@" || status=$?
exit "$status"
