# Sourced by the set-up and build scripts: each step prints one line (what it does, then how it
# ended and how long it took) and sends its own output to a log file. When a step fails, the
# log's last lines are shown and its exit status is returned: nothing is hidden on failure.
# start_step_log names the log; CORVENA_VERBOSE=1 shows every step's output as it comes instead.

# start_step_log PATH: the log of this run, emptied.
start_step_log() {
  STEPS_LOG=$1
  mkdir -p "$(dirname "$STEPS_LOG")"
  : >"$STEPS_LOG"
}

# run_step LABEL COMMAND...
run_step() {
  local label=$1 started=$SECONDS status=0
  shift
  if [ "${CORVENA_VERBOSE:-0}" = 1 ]; then
    echo "== $label" >&2
    "$@" >&2
    return
  fi
  printf '%s ... ' "$label" >&2
  "$@" >>"$STEPS_LOG" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    printf 'done (%d s)\n' $((SECONDS - started)) >&2
    return 0
  fi
  printf 'FAILED after %d s (exit status %d); the last lines of %s:\n' \
    $((SECONDS - started)) "$status" "$STEPS_LOG" >&2
  tail -n "${STEPS_TAIL_LINES:-40}" "$STEPS_LOG" | sed 's/^/    /' >&2
  return "$status"
}
