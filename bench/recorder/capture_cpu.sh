#!/usr/bin/env bash
# Benchmark: the recorder's CPU while it records from a virtual microphone, against parecord
# recording the same source at the same time, and the time from START to "state". Reports
# ratios measured in one run; not part of the tests.
#   bench/recorder/capture_cpu.sh [seconds=60]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
BUILD_DIR="$root/build" "$root/scripts/build.sh" --target corvena-recorder >/dev/null

work=$(mktemp -d /tmp/corvena-bench.XXXXXX)
source "$root/scripts/lib/private-pulse.sh"
parecord_pid=""
noise_pid=""
finish() {
  kill $parecord_pid $noise_pid 2>/dev/null || true
  wait $parecord_pid $noise_pid 2>/dev/null || true
  stop_private_pulse
}
trap finish EXIT
start_private_pulse "$work"

# Something to hear: pink noise played into the microphone for the whole run.
sox -q -n -r 48000 -c 1 -t raw -e signed -b 16 - synth "$((seconds + 10))" pinknoise vol 0.2 |
  paplay --device=micfeed --raw --format=s16le --rate=48000 --channels=1 &
noise_pid=$!

cpu_of() {  # utime + stime of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

parecord --device=mic --rate=48000 --channels=1 --format=float32le --file-format=wav \
  "$work/parecord.wav" &
parecord_pid=$!
sleep 0.5
parecord_cpu_start=$(cpu_of "$parecord_pid")
host_started=$(date +%s.%N)
report=$(python3 "$root/scripts/demo/host.py" --stats "$root/build/bin/corvena-recorder" \
  "$work/recorder.wav" -- sleep "$seconds")
host_ended=$(date +%s.%N)
parecord_cpu=$(awk -v a="$(cpu_of "$parecord_pid")" -v b="$parecord_cpu_start" 'BEGIN { print a - b }')

echo "$report" | grep -E "duration|start latency|recorder CPU"
recorder_cpu=$(echo "$report" | awk '/recorder CPU/ { print $5 }')
recorded_for=$(echo "$report" | awk '/recorder CPU/ { print $8 }')
# Each program's CPU per second of wall time, over the span it was measured.
awk -v r="$recorder_cpu" -v t="$recorded_for" -v p="$parecord_cpu" \
    -v s="$host_started" -v e="$host_ended" 'BEGIN {
  recorder = r / t; parecord = p / (e - s)
  printf "recorder: %.2f%% of one core; parecord on the same source: %.2f%%; ratio %.2f\n",
         100 * recorder, 100 * parecord, recorder / parecord
}'
