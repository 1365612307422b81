#!/usr/bin/env bash
# Benchmark: the recorder's CPU, and the sound server's, while it records, against plain
# recorders of the server's own (parecord on the PulseAudio daemon, pw-record on PipeWire)
# recording the same sources; the time from START to the session's readiness; and whether the
# file keeps the wall clock while players come and go. Reports ratios measured in one run; not
# part of the tests.
#   bench/recorder/capture_cpu.sh [--pipewire] [seconds=30] [mic|meeting|drift|all=all]
# --pipewire: a private PipeWire with its pulse server instead of the PulseAudio daemon.
# mic:     a microphone session against one plain recorder on the virtual microphone.
# meeting: a meeting session with the activity analyzer ("debug": tracks and activity file)
#          against two plain recorders, one on the microphone and one on the speakers' monitor,
#          each side run alone; also the time from START to the system audio's first frames.
# drift:   a meeting session while a player joins and leaves the speakers every 2 s and a click
#          train plays into the microphone; a plain recorder on the microphone is the witness.
#          Prints the file's duration against the wall clock and the time lost between clicks.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
server=pulseaudio
if [[ ${1:-} == --pipewire ]]; then
  server=pipewire
  shift
fi
seconds=${1:-30}
which=${2:-all}
BUILD_DIR="$root/build" "$root/scripts/build.sh" --target corvena-recorder corvena-activity-analyzer >/dev/null

work=$(mktemp -d /tmp/corvena-bench.XXXXXX)
source "$root/scripts/lib/private-pulse.sh"
source "$root/scripts/lib/private-pipewire.sh"
helper_pids=()
finish() {
  kill "${helper_pids[@]}" 2>/dev/null || true
  wait "${helper_pids[@]}" 2>/dev/null || true
  stop_private_pulse
  stop_private_pipewire
}
trap finish EXIT
if [[ $server == pipewire ]]; then
  start_private_pipewire "$work"
  server_pids=("${private_pipewire_pids[@]:1}")  # pipewire, wireplumber, pipewire-pulse
else
  start_private_pulse "$work"
  server_pids=("${private_pulse_pids[0]}")
fi
echo "server: $(pactl info | sed -n 's/^Server Name: //p')"

# Something to hear: pink noise into the microphone and on the speakers for the whole run.
for device in micfeed speakers; do
  sox -q -n -r 48000 -c 1 -t raw -e signed -b 16 - synth "$((3 * seconds + 30))" pinknoise vol 0.2 |
    paplay --device=$device --raw --format=s16le --rate=48000 --channels=1 &
  helper_pids+=($!)
done

cpu_of() {  # utime + stime of processes, in seconds
  local pid total=0
  for pid in "$@"; do
    total=$(awk -v a="$total" -v hz="$(getconf CLK_TCK)" \
      '{ sub(/.*\) /, ""); print a + ($12 + $13) / hz }' "/proc/$pid/stat")
  done
  echo "$total"
}

# plain_recorder SOURCE FILE: the server's own recorder, in the background.
plain_recorder() {
  if [[ $server == pipewire ]]; then
    pw-record --target="$1" --rate=48000 --channels=1 --format=s16 "$2" &
  else
    parecord --device="$1" --rate=48000 --channels=1 --format=s16le --file-format=wav "$2" &
  fi
}
plain_name() { [[ $server == pipewire ]] && echo pw-record || echo parecord; }

# run_case NAME HOST_OPTIONS SOURCES...: the plain recorders alone, then the recorder alone, each
# for the same time, with the server's CPU beside each.
run_case() {
  local name=$1 options=$2
  shift 2
  local pids=() source
  for source in "$@"; do
    plain_recorder "$source" "$work/plain-$name-${source//./-}.wav"
    pids+=($!)
    helper_pids+=($!)
  done
  sleep 0.5
  local plain0 server0 t0 plain1 server1 t1
  plain0=$(cpu_of "${pids[@]}") server0=$(cpu_of "${server_pids[@]}") t0=$(date +%s.%N)
  sleep "$seconds"
  plain1=$(cpu_of "${pids[@]}") server1=$(cpu_of "${server_pids[@]}") t1=$(date +%s.%N)
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  sleep 1

  local report server2 server3 host_started host_ended
  server2=$(cpu_of "${server_pids[@]}") host_started=$(date +%s.%N)
  # shellcheck disable=SC2086
  report=$(python3 "$root/scripts/demo/host.py" --stats $options "$root/build/bin/corvena-recorder" \
    "$work/recorder-$name.wav" -- sleep "$seconds")
  server3=$(cpu_of "${server_pids[@]}") host_ended=$(date +%s.%N)

  echo "== $name"
  echo "$report" | grep -E "duration|latency|CPU" | sed 's/^/  /'
  local recorder_cpu recorded_for analyzer_cpu
  recorder_cpu=$(echo "$report" | awk '/recorder CPU/ { print $5 }')
  recorded_for=$(echo "$report" | awk '/recorder CPU/ { print $8 }')
  analyzer_cpu=$(echo "$report" | awk '/analyzer CPU/ { print $5 }')
  # Each side's CPU per second of wall time, over the span it was measured.
  awk -v r="$recorder_cpu" -v a="$analyzer_cpu" -v t="$recorded_for" -v n="$#" -v plain="$(plain_name)" \
      -v p0="$plain0" -v p1="$plain1" -v s0="$server0" -v s1="$server1" -v pt0="$t0" -v pt1="$t1" \
      -v s2="$server2" -v s3="$server3" -v h0="$host_started" -v h1="$host_ended" 'BEGIN {
    recorder = r / t; server = (s3 - s2) / (h1 - h0)
    plainCpu = (p1 - p0) / (pt1 - pt0); plainServer = (s1 - s0) / (pt1 - pt0)
    printf "  recorder %.2f%% of one core, the server with it %.2f%%\n", 100 * recorder, 100 * server
    printf "  %d %s %.2f%%, the server with them %.2f%%\n", n, plain, 100 * plainCpu, 100 * plainServer
    printf "  recorder and server against %s and server: ratio %.2f\n", plain,
           (recorder + server) / (plainCpu + plainServer)
    if (a > 0) printf "  the activity analyzer besides: %.2f%% of one core\n", 100 * a / t
  }'
}

# A meeting session while a player joins and leaves every 2 s; a click every 2 s into the
# microphone, also recorded by the server's own recorder as a witness.
drift_case() {
  sox -q -n -r 48000 -c 1 -b 16 "$work/click.wav" synth 0.004 square 500 vol 0.9 pad 0 1.996
  sox -q -n -r 48000 -c 1 -b 16 "$work/blip.wav" synth 1.0 sine 700 vol 0.1
  local repeats=$((seconds / 2 + 5))
  sox -q "$work/click.wav" "$work/clicks.wav" repeat "$repeats"
  paplay --device=micfeed "$work/clicks.wav" &
  helper_pids+=($!)
  local clicks_pid=$!
  plain_recorder mic "$work/witness.wav"
  local witness=$!
  helper_pids+=($!)
  sleep 0.5
  # shellcheck disable=SC2016
  local report
  report=$(python3 "$root/scripts/demo/host.py" --stats --meeting "$root/build/bin/corvena-recorder" \
    "$work/recorder-drift.wav" -- bash -c 'end=$((SECONDS + $1)); while ((SECONDS < end)); do
      paplay --device=speakers "$2"; sleep 1; done' _ "$seconds" "$work/blip.wav")
  kill "$witness" "$clicks_pid" 2>/dev/null || true
  wait "$witness" "$clicks_pid" 2>/dev/null || true
  echo "== drift (a player joins and leaves every 2 s)"
  echo "$report" | grep -E "duration|recorder CPU" | sed 's/^/  /'
  local duration recorded_for
  duration=$(echo "$report" | awk '/^duration:/ { print $2 }')
  recorded_for=$(echo "$report" | awk '/recorder CPU/ { print $8 }')
  awk -v d="$duration" -v w="$recorded_for" 'BEGIN {
    printf "  file %.2f s against %.2f s of wall clock from the first state to STOP: %+.2f%%\n",
           d, w, 100 * (d - w) / w }'
  python3 "$root/bench/recorder/click_drift.py" 2 "$work/recorder-drift.wav" "$work/witness.wav" |
    sed "s|$work/recorder-drift.wav|recorder|; s|$work/witness.wav|$(plain_name) (witness)|; s/^/  /"
}

if [[ $which == mic || $which == all ]]; then
  run_case mic "" mic
fi
if [[ $which == meeting || $which == all ]]; then
  CORVENA_SOURCE_ACTIVITY_MODE=debug run_case meeting --meeting mic speakers.monitor
fi
if [[ $which == drift || $which == all ]]; then
  drift_case
fi
