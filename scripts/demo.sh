#!/usr/bin/env bash
# The main job: sets up, builds, and records a short two-party meeting with corvena-recorder,
# driven through its command protocol the way the host application drives it.
#
# By default it starts a private PulseAudio server with a virtual microphone and virtual
# speakers (no sound hardware needed, nothing of the user's own sound setup touched). The
# remote party's lines play on the speakers (the default output, as a call application would
# play them), the local party speaks into the microphone, and the microphone also hears a
# delayed, quieter copy of the speakers, as a laptop's microphone does. With --pipewire the
# private server is PipeWire with its PulseAudio protocol server (what most desktops run) and the
# same devices. With --real-devices it uses the user's own sound server, whichever it is (the
# PulseAudio daemon or PipeWire's pulse server): both parties' lines play on the default output,
# so the microphone hears them from the room.
#
# It shows each command and event as it happens, then the recording's path and duration, the
# who-spoke-when timeline of the activity analysis next to the script that was played, with
# the per-frame agreement, and the level of each source track.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
real_devices=false
server=pulseaudio
for argument in "$@"; do
  case "$argument" in
    --real-devices) real_devices=true ;;
    --pipewire) server=pipewire ;;
    *) echo "usage: $0 [--pipewire | --real-devices]" >&2; exit 2 ;;
  esac
done
if $real_devices && [[ $server == pipewire ]]; then
  echo "usage: $0 [--pipewire | --real-devices]: --real-devices uses the server you run" >&2
  exit 2
fi

BUILD_DIR="$root/build" "$root/scripts/build.sh" --target corvena-recorder corvena-activity-analyzer >/dev/null

# CORVENA_DEMO_DIR keeps the session's files in a directory of one's choosing (the tests use it).
if [ -n "${CORVENA_DEMO_DIR:-}" ]; then
  work=$CORVENA_DEMO_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/corvena-demo.XXXXXX)
fi
source "$root/scripts/lib/private-pulse.sh"
source "$root/scripts/lib/private-pipewire.sh"
trap 'stop_private_pulse; stop_private_pipewire' EXIT

# The meeting: who says what, in order, with a pause after each line.
parties=(remote local remote local remote local)
lines=("Good morning everyone. Shall we start with the release plan?"
       "Yes. The recorder now captures both sides of the call."
       "And it keeps going when someone switches their headset."
       "Right. The timeline shows who spoke when."
       "Great. Let's ship it on Friday."
       "Agreed. I will write the release notes.")
declare -A voice=([remote]=en-gb [local]=en-us)
remote_parts=()
local_parts=()
sox -n -r 48000 -c 1 -b 16 "$work/pause.wav" trim 0 0.9
# The remote party speaks within the first second of the session, as in a real call: the
# analysis must tell the parties apart while its echo canceller is still new.
lead=0.5
sox -n -r 48000 -c 1 -b 16 "$work/lead.wav" trim 0 "$lead"
remote_parts+=("$work/lead.wav")
local_parts+=("$work/lead.wav")
# Each line is played by its own player stream, started at its time in the script, as a call
# application starts and stops its output: "SECONDS PARTY FILE", one line each.
: >"$work/schedule.txt"
at=$lead
for i in "${!lines[@]}"; do
  party=${parties[$i]}
  espeak-ng -v "${voice[$party]}" -s 150 -w "$work/raw$i.wav" "${lines[$i]}"
  sox "$work/raw$i.wav" -r 48000 -c 1 -b 16 "$work/line$i.wav"
  sox "$work/line$i.wav" "$work/quiet$i.wav" vol 0
  echo "$at $party $work/line$i.wav" >>"$work/schedule.txt"
  at=$(awk -v a="$at" -v d="$(soxi -D "$work/line$i.wav")" 'BEGIN { print a + d + 0.9 }')
  if [[ $party == remote ]]; then
    remote_parts+=("$work/line$i.wav" "$work/pause.wav")
    local_parts+=("$work/quiet$i.wav" "$work/pause.wav")
  else
    remote_parts+=("$work/quiet$i.wav" "$work/pause.wav")
    local_parts+=("$work/line$i.wav" "$work/pause.wav")
  fi
done
sox "${remote_parts[@]}" "$work/remote.wav"
sox "${local_parts[@]}" "$work/local.wav"
printf '{"tracks": {"remote": "%s", "local": "%s"}}\n' "$work/remote.wav" "$work/local.wav" >"$work/script.json"

if $real_devices; then
  remote_device="@DEFAULT_SINK@"
  local_device="@DEFAULT_SINK@"
  echo "== using your own sound server ($(pactl info 2>/dev/null | sed -n 's/^Server Name: //p')):"
  echo "   both parties' lines play on the default output"
else
  if [[ $server == pipewire ]]; then
    start_private_pipewire "$work"
    echo "== $(pactl info | sed -n 's/^Server Name: //p')"
  else
    start_private_pulse "$work"
  fi
  remote_device=speakers
  local_device=micfeed
  # The laptop effect: the microphone hears the speakers 60 ms late and 18 dB quieter.
  echo_module=$(pactl load-module module-loopback source=speakers.monitor sink=micfeed \
    latency_msec=60 source_dont_move=true sink_dont_move=true)
  echo_input=$(pactl list sink-inputs | awk -v m="$echo_module" '
    /^Sink Input #/ { input = substr($3, 2) } /Owner Module:/ && $3 == m { print input }')
  pactl set-sink-input-volume "$echo_input" 50%
  echo "== private sound server: the other party plays on 'speakers', you speak into 'mic'"
  echo "   (which also hears the speakers, 60 ms late and quieter, as a laptop does)"
fi

recording="$work/meeting recording.wav"
# "debug": the recorder also runs the activity analyzer and writes one track per source.
CORVENA_SOURCE_ACTIVITY_MODE=debug \
  python3 "$root/scripts/demo/host.py" --meeting "$root/build/bin/corvena-recorder" "$recording" \
  -- bash -c '
    # Plays each line of the schedule at its time after the start, through its own player.
    started=$(date +%s.%N)
    while read -r at party file; do
      device=$1
      [ "$party" = local ] && device=$2
      sleep "$(awk -v s="$started" -v a="$at" -v now="$(date +%s.%N)" \
        "BEGIN { d = s + a - now; print (d > 0 ? d : 0) }")"
      paplay --device="$device" "$file" &
    done <"$3"
    wait' _ "$remote_device" "$local_device" "$work/schedule.txt"

echo
echo "== who spoke when, against the script"
python3 "$root/scripts/demo/meeting_report.py" "$recording" "$work/script.json"

# The plotting library comes from Debian's packages, so the picture is drawn by Debian's Python.
picture_python=/usr/bin/python3
[ -x "$picture_python" ] || picture_python=python3
echo
"$picture_python" "$root/scripts/demo/meeting_picture.py" "$recording" "$work/script.json" \
  "$work/meeting.png"
