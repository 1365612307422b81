#!/usr/bin/env bash
# Sets up, builds and runs every test: clang's thread-safety analysis of the recorder, the
# runtime and the audio platform (nothing built, fails on any of its warnings); the Release
# build's whole suite and the main job; then the runtime, the recorder, the simulated scenarios
# and the PulseAudio backend under the thread sanitizer; then the unit and simulated tests under
# the address and undefined-behaviour sanitizers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/thread_safety.sh"
BUILD_DIR="$root/build" "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j2 --timeout 600

# The main job, as a user runs it: its meeting must come out with a picture that shows both
# parties where they spoke.
demo_dir="$root/build/demo"
rm -rf "$demo_dir"
echo "main job: recording the scripted meeting (its output in build/demo.log)" >&2
if ! CORVENA_DEMO_DIR="$demo_dir" "$root/scripts/demo.sh" >"$root/build/demo.log" 2>&1; then
  tail -n 40 "$root/build/demo.log" >&2
  exit 1
fi
python3 "$root/tests/scripts/check_meeting_picture.py" "$demo_dir"

# Sanitizer builds build only the test binaries they run, so ctest is limited to those. The fault
# soak runs its fixed seeds in the Release build only.
sanitized() {
  local kind=$1 pattern=$2
  shift 2
  BUILD_DIR="$root/build-$kind" BUILD_TYPE=RelWithDebInfo SANITIZE=$kind "$root/scripts/build.sh" \
    --target "$@"
  ctest --test-dir "$root/build-$kind" --output-on-failure -j2 --timeout 1200 -R "$pattern" \
    -E '^sim\.fault_soak'
}

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/sanitizers/tsan.supp"
sanitized thread '^(runtime|recorder|sim|audio\.pulse)\.' \
  runtime_tests recorder_tests corvena-fake-analyzer sim_tests pulse_backend_tests audio_world_contract_tests

export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
sanitized address '^(common|runtime|recorder|sim|analyzer|registration)\.|^audio\.[A-Z]' \
  common_tests runtime_tests recorder_tests corvena-fake-analyzer sim_tests audio_tests \
  analyzer_tests registration_tests
