# Sourced by scripts that need a private PulseAudio server with the virtual devices of
# private-pulse.pa (shared with the tests' server fixture): the sinks "speakers" (default output)
# and "micfeed", and the source "mic" (default input) that hears whatever is played into micfeed. Exports the client environment; stop_private_pulse (or the
# caller's EXIT trap) ends the server and its helpers by pid.

private_pulse_pids=()

# start_private_pulse DIR
start_private_pulse() {
  local dir=$1
  export XDG_RUNTIME_DIR="$dir/pulse" PULSE_RUNTIME_PATH="$dir/pulse/runtime" HOME="$dir"
  export PULSE_SERVER="unix:$dir/pulse/native"
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  pulseaudio --daemonize=no --exit-idle-time=-1 --system=false -n --use-pid-file=no \
    --log-target="file:$dir/pulse/server.log" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse/native" \
    -F "$(dirname "${BASH_SOURCE[0]}")/private-pulse.pa" &
  private_pulse_pids+=($!)
  local _
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  # An idle null sink renders in long blocks; silent low-latency playbacks keep it steady.
  local sink
  for sink in micfeed speakers; do
    paplay --device="$sink" --latency-msec=20 --raw --format=s16le --rate=48000 --channels=1 \
      /dev/zero 2>/dev/null &
    private_pulse_pids+=($!)
  done
  sleep 2.2
}

# Ends the helpers before the server, so none of them complains about a lost connection.
stop_private_pulse() {
  local i
  for ((i = ${#private_pulse_pids[@]} - 1; i >= 0; i--)); do
    kill "${private_pulse_pids[$i]}" 2>/dev/null || true
    wait "${private_pulse_pids[$i]}" 2>/dev/null || true
  done
  private_pulse_pids=()
}
