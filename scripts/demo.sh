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
# It shows each command and event as it happens, then the recording's path and duration, the
# who-spoke-when timeline of the activity analysis, and the level of the recorded file.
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
source "$root/scripts/lib/private-pulse.sh"
trap stop_private_pulse EXIT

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
  start_private_pulse "$work"
  play_device=micfeed
  echo "== private sound server: a virtual microphone hears what is played into 'micfeed'"
fi

recording="$work/meeting recording.wav"
# "debug": the recorder also runs the activity analyzer and writes one track per source.
CORVENA_SOURCE_ACTIVITY_MODE=debug \
  python3 "$root/scripts/demo/host.py" "$root/build/bin/corvena-recorder" "$recording" \
  -- paplay --device="$play_device" "$work/dialogue.wav"

echo
echo "== who spoke when"
python3 "$root/scripts/demo/timeline.py" "$recording.done.json"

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
