#!/usr/bin/env bash
# The quiet steps of the set-up and build scripts: a step that succeeds shows one line and none
# of its output; a step that fails shows the tail of its log and ends the script with its status.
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

exit "$failures"
