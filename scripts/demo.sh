#!/usr/bin/env bash
# The main job: sets up, builds, and records a short scripted dialogue with corvena-recorder,
# driven through its command protocol the way the host application drives it.
#
# By default it starts a private PulseAudio server with a virtual microphone and speakers (no
# sound hardware needed, nothing of the user's own sound setup touched) and speaks the dialogue
# into the virtual microphone with espeak-ng. With --real-devices it uses the user's own sound
# server instead: the dialogue is played on the default output and recorded from the default
# input, as a person in the room would hear it.
#
# It shows each command and event as it happens, then the recording's path and duration, and
# the level of the recorded file over time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
real_devices=false
for argument in "$@"; do
  case "$argument" in
    --real-devices) real_devices=true ;;
    *) echo "usage: $0 [--real-devices]" >&2; exit 2 ;;
  esac
done

BUILD_DIR="$root/build" "$root/scripts/build.sh" --target corvena-recorder corvena-activity-analyzer >/dev/null

work=$(mktemp -d /tmp/corvena-demo.XXXXXX)
server_pid=""
clock_pids=()
cleanup() {
  for pid in "${clock_pids[@]}" $server_pid; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# The dialogue, one spoken line per file, with a pause between lines.
lines=("Good morning everyone. Shall we start with the release plan?"
       "Yes. The recorder now keeps one file per meeting."
       "And it keeps growing, even when a device goes away."
       "Great. Let's ship it on Friday.")
voices=(en-us en-gb en-us en-gb)
for i in "${!lines[@]}"; do
  espeak-ng -v "${voices[$i]}" -s 155 -w "$work/line$i.wav" "${lines[$i]}"
done
sox -n -r 22050 -c 1 "$work/pause.wav" trim 0 0.8
dialogue_parts=()
for i in "${!lines[@]}"; do dialogue_parts+=("$work/line$i.wav" "$work/pause.wav"); done
sox "${dialogue_parts[@]}" "$work/dialogue.wav"

if $real_devices; then
  play_device="@DEFAULT_SINK@"
  echo "== using your own sound server: the dialogue plays on the default output"
else
  export XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse/runtime" HOME="$work"
  export PULSE_SERVER="unix:$work/pulse/native"
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  pulseaudio --daemonize=no --exit-idle-time=-1 --system=false -n --use-pid-file=no \
    --log-target="file:$work/pulse/server.log" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native" \
    --load="module-null-sink sink_name=speakers rate=48000" \
    --load="module-null-sink sink_name=micfeed rate=48000" \
    --load="module-remap-source master=micfeed.monitor source_name=mic" &
  server_pid=$!
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-sink speakers && pactl set-default-source mic
  # An idle null sink renders in long blocks; silent low-latency playbacks keep it steady.
  for sink in micfeed speakers; do
    paplay --device="$sink" --latency-msec=20 --raw --format=s16le --rate=48000 --channels=1 /dev/zero &
    clock_pids+=($!)
  done
  sleep 2.2
  play_device=micfeed
  echo "== private sound server: a virtual microphone hears what is played into 'micfeed'"
fi

recording="$work/meeting recording.wav"
python3 "$root/scripts/demo/host.py" "$root/build/bin/corvena-recorder" "$recording" \
  -- paplay --device="$play_device" "$work/dialogue.wav"

echo
echo "== what the file holds: level per half second"
duration=$(soxi -D "$recording")
steps=$(awk -v d="$duration" 'BEGIN { print int(d * 2) }')
for ((step = 0; step < steps; step++)); do
  start=$(awk -v s="$step" 'BEGIN { print s / 2 }')
  rms=$(sox "$recording" -n trim "$start" 0.5 stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
  awk -v t="$start" -v r="$rms" 'BEGIN {
    n = int(r * 300); bar = ""; for (i = 0; i < n && i < 60; i++) bar = bar "#";
    printf "  %5.1f s  %.3f  %s\n", t, r, bar }'
done
