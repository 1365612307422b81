#!/usr/bin/env bash
# The main job: sets up, builds, and records a short spoken dialogue with corvena-recorder,
# driven through its command protocol the way the host application drives it. The dialogue is
# spoken by espeak-ng into a simulated microphone (no sound hardware is needed); the events are
# shown as they arrive, then the recording's path and duration, and the level of the recorded
# file over time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR="$root/build" "$root/scripts/build.sh" --target corvena-recorder >/dev/null

work=${DEMO_DIR:-$(mktemp -d /tmp/corvena-demo.XXXXXX)}
mkdir -p "$work"
espeak-ng -s 150 -w "$work/dialogue.wav" \
  "Good morning everyone. Let's start with the release plan. \
   The recorder now writes one file per session, and it keeps growing while we talk."
speech_seconds=$(soxi -D "$work/dialogue.wav")

cat > "$work/scenario.json" <<JSON
{
  "devices": [
    { "id": 1, "uid": "demo-microphone", "sampleRate": 48000, "channels": 1,
      "waveform": { "kind": "wav", "path": "dialogue.wav", "loop": false } }
  ],
  "defaults": { "input": 1 }
}
JSON

echo "== recording ${speech_seconds%.*} s of speech from a simulated microphone"
CORVENA_SIM_AUDIO_SCENARIO="$work/scenario.json" \
  python3 "$root/scripts/demo/host.py" "$root/build/bin/corvena-recorder" \
  "$work/meeting recording.wav" "$(awk -v s="$speech_seconds" 'BEGIN { print s + 1 }')"

echo
echo "== what the file holds (RMS level per second)"
sox "$work/meeting recording.wav" -n stat 2>&1 | grep -E "Length|RMS     amplitude" || true
duration=$(soxi -D "$work/meeting recording.wav")
for ((second = 0; second < ${duration%.*}; second++)); do
  rms=$(sox "$work/meeting recording.wav" -n trim "$second" 1 stat 2>&1 | awk '/RMS     amplitude/ {print $3}')
  bar=$(awk -v r="$rms" 'BEGIN { n = int(r * 200); s = ""; for (i = 0; i < n; i++) s = s "#"; print s }')
  printf "  %3d s  %.3f  %s\n" "$second" "$rms" "$bar"
done
