#!/usr/bin/env bash
# The quiet steps of the set-up and build scripts: a step that succeeds shows one line and none
# of its output; a step that fails shows the tail of its log and ends the script with its status;
# a long step shows its progress while it runs.
set -u
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect() {  # expect DESCRIPTION COMMAND...
  if ! "${@:2}"; then
    echo "FAILED: $1" >&2
    failures=$((failures + 1))
  fi
}

cat >"$work/script.sh" <<SCRIPT
set -euo pipefail
source "$root/scripts/lib/steps.sh"
start_step_log "$work/logs/run.log"
run_step "quiet step" sh -c 'echo hidden output'
run_step "failing step" sh -c 'for i in \$(seq 1 100); do echo line \$i; done; exit 7'
echo "not reached"
SCRIPT
output=$(bash "$work/script.sh" 2>&1)
status=$?

expect "the script ends with the failing step's status" test "$status" -eq 7
expect "the quiet step is one line" grep -q '^quiet step \.\.\. done (' <<<"$output"
expect "the failure is announced" grep -q 'failing step \.\.\. FAILED after .* (exit status 7)' <<<"$output"
expect "the log's tail is shown" grep -q '    line 100$' <<<"$output"
expect "only the tail is shown" bash -c '! grep -q "    line 50$" <<<"$1"' _ "$output"
expect "nothing runs after the failure" bash -c '! grep -q "not reached" <<<"$1"' _ "$output"
expect "a quiet step's output stays in the log" grep -q '^hidden output$' "$work/logs/run.log"
expect "a quiet step's output is not shown" bash -c '! grep -q "^hidden output" <<<"$1"' _ "$output"

verbose=$(CORVENA_VERBOSE=1 bash "$work/script.sh" 2>&1)
expect "verbose mode shows the output" grep -q '^hidden output$' <<<"$verbose"

# A long step: it prints what make prints, then runs until the first progress line is out (the
# watcher marks the log when it has shown one), so no timing decides what is seen.
cat >"$work/long.sh" <<SCRIPT
set -euo pipefail
source "$root/scripts/lib/steps.sh"
start_step_log "$work/logs/long.log"
run_step "long step" sh -c 'printf "[ 10%%] Building CXX object a.o\\n[ 55%%] Building CXX object b.o\\n"
  for i in \$(seq 1 1200); do [ -e "$work/logs/long.log.shown" ] && exit 0; sleep 0.1; done; exit 9'
run_step "short step" true
SCRIPT
lines=$(STEPS_TERMINAL=0 STEPS_PROGRESS_INTERVAL=1 bash "$work/long.sh" 2>&1)
expect "off a terminal the step's label comes first" grep -q '^long step \.\.\. $' <<<"$lines"
expect "off a terminal progress is a line of its own" \
  grep -qE '^    long step: 55%, 2 files compiled, [0-9]+ s$' <<<"$lines"
expect "after progress lines the end has a line of its own" \
  grep -qE '^long step \.\.\. done \([0-9]+ s\)$' <<<"$lines"
expect "a step that ends first stays one line" grep -qE '^short step \.\.\. done \(' <<<"$lines"
expect "no progress of a step after its end" bash -c '! grep -q "short step:" <<<"$1"' _ "$lines"

terminal=$(STEPS_TERMINAL=1 bash "$work/long.sh" 2>&1)
expect "on a terminal progress replaces the line" \
  grep -qE $'^long step \\.\\.\\. \r\033\\[Klong step \\.\\.\\. 55%, 2 files compiled, [0-9]+ s' <<<"$terminal"
expect "on a terminal the end replaces the progress" \
  grep -qE $'\r\033\\[Klong step \\.\\.\\. done \\([0-9]+ s\\)$' <<<"$terminal"

exit "$failures"
