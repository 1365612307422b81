#!/usr/bin/env bash
# Benchmark: how soon the recorder announces a meeting application that opens the microphone
# (median of N starts), and its CPU while another application's capture stream has its volume
# changed many times a second, against the same span idle. On a private PulseAudio server; not
# part of the tests.
#   bench/recorder/meeting_detection.sh [starts=10] [storm_seconds=10] [storm_changes=257]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR="$root/build" "$root/scripts/build.sh" --target corvena-recorder >/dev/null

work=$(mktemp -d /tmp/corvena-bench.XXXXXX)
source "$root/scripts/lib/private-pulse.sh"
trap stop_private_pulse EXIT
start_private_pulse "$work"

python3 "$root/bench/recorder/meeting_detection.py" "$root/build/bin/corvena-recorder" "$work" "$@"
