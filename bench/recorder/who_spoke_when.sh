#!/usr/bin/env bash
# Benchmark: how well a meeting session's who-spoke-when timeline tells the parties apart from
# the first second, on a private sound server whose microphone hears the speakers 60 ms late
# (a laptop's echo), with the remote party first speaking 1 s after START. One JSON line per
# case (who_spoke_when.py says what each figure means); not part of the tests.
#   bench/recorder/who_spoke_when.sh [case...]
# CORVENA_BIN_DIR names another directory holding corvena-recorder and the analyzer (to compare
# two builds); by default the project's own build.
# cases: each-6db (every remote line through its own player, echo at -6 dB), each-18db,
#        one-6db (one player for the whole session), switch-6db (the default output moves to
#        another sink at 12 s; its echo reaches the microphone the same way)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(each-6db each-18db one-6db switch-6db)
bin=${CORVENA_BIN_DIR:-}
if [ -z "$bin" ]; then
  BUILD_DIR="$root/build" "$root/scripts/build.sh" --target corvena-recorder corvena-activity-analyzer >/dev/null
  bin=$root/build/bin
fi

# The echo lags are measured with numpy, from Debian's Python.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
work=$(mktemp -d /tmp/corvena-who-spoke.XXXXXX)
source "$root/scripts/lib/private-pulse.sh"
trap stop_private_pulse EXIT

# echo_path SINK DB: the microphone hears SINK 60 ms late, DB quieter.
echo_path() {
  local module input
  module=$(pactl load-module module-loopback source="$1.monitor" sink=micfeed latency_msec=60 \
    source_dont_move=true sink_dont_move=true)
  input=$(pactl list sink-inputs | awk -v m="$module" '
    /^Sink Input #/ { input = substr($3, 2) } /Owner Module:/ && $3 == m { print input }')
  pactl set-sink-input-volume "$input" "$2"
  echo "$module"
}

for name in "${cases[@]}"; do
  dir="$work/$name"
  mkdir -p "$dir"
  start_private_pulse "$dir"
  db=${name##*-}
  db=-${db%db}dB
  players=each
  switch=()
  modules=("$(echo_path speakers "$db")")
  case $name in
    one-*) players=one ;;
    switch-*)
      pactl load-module module-null-sink sink_name=headset rate=48000 >/dev/null
      paplay --device=headset --latency-msec=20 --raw --format=s16le --rate=48000 --channels=1 \
        /dev/zero 2>/dev/null &
      private_pulse_pids+=($!)
      modules+=("$(echo_path headset "$db")")
      switch=(--switch-at 12)
      ;;
  esac
  # A loopback starts off its latency and pulls it to the target over its first seconds (on a
  # loaded machine by tens of ms); a room's echo path does not wander, so the session starts
  # once it has settled.
  sleep 5
  "$python" "$root/bench/recorder/who_spoke_when.py" "$bin/corvena-recorder" "$dir" \
    "$name" --players "$players" "${switch[@]}"
  stop_private_pulse
done
