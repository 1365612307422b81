#!/usr/bin/env bash
# Benchmark: the recorder's CPU while it records, against parecord recording the same sources
# at the same time, and the time from START to the session's readiness. Reports ratios
# measured in one run; not part of the tests.
#   bench/recorder/capture_cpu.sh [seconds=60] [mic|meeting|both=both]
# mic:     a microphone session against one parecord on the virtual microphone.
# meeting: a meeting session with the activity analyzer ("debug": tracks and activity file)
#          against two parecords, one on the microphone and one on the speakers' monitor;
#          also the time from START to the system audio's first frames.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
which=${2:-both}
BUILD_DIR="$root/build" "$root/scripts/build.sh" --target corvena-recorder corvena-activity-analyzer >/dev/null

work=$(mktemp -d /tmp/corvena-bench.XXXXXX)
source "$root/scripts/lib/private-pulse.sh"
helper_pids=()
finish() {
  kill "${helper_pids[@]}" 2>/dev/null || true
  wait "${helper_pids[@]}" 2>/dev/null || true
  stop_private_pulse
}
trap finish EXIT
start_private_pulse "$work"

# Something to hear: pink noise into the microphone and on the speakers for the whole run.
for device in micfeed speakers; do
  sox -q -n -r 48000 -c 1 -t raw -e signed -b 16 - synth "$((2 * seconds + 20))" pinknoise vol 0.2 |
    paplay --device=$device --raw --format=s16le --rate=48000 --channels=1 &
  helper_pids+=($!)
done

cpu_of() {  # utime + stime of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

# run_case NAME HOST_OPTIONS PARECORD_SOURCES...
run_case() {
  local name=$1 options=$2
  shift 2
  local pids=() source
  for source in "$@"; do
    parecord --device="$source" --rate=48000 --channels=1 --format=float32le --file-format=wav \
      "$work/parecord-$name-${source//./-}.wav" &
    pids+=($!)
    helper_pids+=($!)
  done
  sleep 0.5
  local start_cpu=0 pid
  for pid in "${pids[@]}"; do start_cpu=$(awk -v a="$start_cpu" -v b="$(cpu_of "$pid")" 'BEGIN { print a + b }'); done
  local host_started host_ended report
  host_started=$(date +%s.%N)
  # shellcheck disable=SC2086
  report=$(python3 "$root/scripts/demo/host.py" --stats $options "$root/build/bin/corvena-recorder" \
    "$work/recorder-$name.wav" -- sleep "$seconds")
  host_ended=$(date +%s.%N)
  local end_cpu=0
  for pid in "${pids[@]}"; do end_cpu=$(awk -v a="$end_cpu" -v b="$(cpu_of "$pid")" 'BEGIN { print a + b }'); done
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true

  echo "== $name"
  echo "$report" | grep -E "duration|latency|CPU" | sed 's/^/  /'
  local recorder_cpu recorded_for analyzer_cpu
  recorder_cpu=$(echo "$report" | awk '/recorder CPU/ { print $5 }')
  recorded_for=$(echo "$report" | awk '/recorder CPU/ { print $8 }')
  analyzer_cpu=$(echo "$report" | awk '/analyzer CPU/ { print $5 }')
  # Each side's CPU per second of wall time, over the span it was measured.
  awk -v r="$recorder_cpu" -v a="$analyzer_cpu" -v t="$recorded_for" \
      -v p0="$start_cpu" -v p1="$end_cpu" -v n="$#" -v s="$host_started" -v e="$host_ended" 'BEGIN {
    recorder = r / t; parecord = (p1 - p0) / (e - s)
    printf "  recorder: %.2f%% of one core; %d parecord on the same sources: %.2f%%; ratio %.2f\n",
           100 * recorder, n, 100 * parecord, recorder / parecord
    if (a > 0) printf "  the activity analyzer besides: %.2f%% of one core\n", 100 * a / t
  }'
}

if [[ $which == mic || $which == both ]]; then
  run_case mic "" mic
fi
if [[ $which == meeting || $which == both ]]; then
  CORVENA_SOURCE_ACTIVITY_MODE=debug run_case meeting --meeting mic speakers.monitor
fi
