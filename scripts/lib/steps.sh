# Sourced by the set-up and build scripts: each step prints one line (what it does, then how it
# ended and how long it took) and sends its own output to a log file. When a step fails, the
# log's last lines are shown and its exit status is returned: nothing is hidden on failure.
# While a step runs, its progress (how far the build is, how many files it compiled, how many
# packages are set up, how long it has run) is shown: on the same line, updated every second,
# when stderr is a terminal; otherwise as one line every 30 s, so that a log of a long run
# shows it is moving.
# start_step_log names the log; CORVENA_VERBOSE=1 shows every step's output as it comes instead.
# STEPS_TERMINAL (1 or 0, default: whether stderr is a terminal) and STEPS_PROGRESS_INTERVAL
# (seconds between progress lines when not on a terminal, default 30) tune the display.

# start_step_log PATH: the log of this run, emptied.
start_step_log() {
  STEPS_LOG=$1
  mkdir -p "$(dirname "$STEPS_LOG")"
  : >"$STEPS_LOG"
}

# steps_duration SECONDS: "42 s" or "3 min 05 s".
steps_duration() {
  if [ "$1" -lt 60 ]; then
    printf '%d s' "$1"
  else
    printf '%d min %02d s' $(($1 / 60)) $(($1 % 60))
  fi
}

# steps_progress OFFSET ELAPSED: what the step's output since byte OFFSET of the log says about
# how far it is: make's percentage and compiled files, or the packages set up, and its time.
steps_progress() {
  local offset=$1 elapsed=$2 output percent compiled installed parts=()
  output=$(tail -c +"$((offset + 1))" "$STEPS_LOG" 2>/dev/null) || true
  percent=$(grep -oE '^\[ *[0-9]+%\]' <<<"$output" | tail -n 1 | tr -dc '0-9') || true
  compiled=$(grep -cE 'Building (C|CXX) object' <<<"$output") || true
  installed=$(grep -cE '^Setting up ' <<<"$output") || true
  [ -n "$percent" ] && parts+=("$percent%")
  [ "$compiled" -gt 0 ] && parts+=("$compiled files compiled")
  [ "$installed" -gt 0 ] && parts+=("$installed packages set up")
  parts+=("$(steps_duration "$elapsed")")
  local IFS=,
  printf '%s' "${parts[*]}" | sed 's/,/, /g'
}

# steps_watch LABEL OFFSET STARTED: runs until killed, showing the step's progress. Each
# progress line marks STEPS_LOG.shown: off a terminal the step's end then takes a line of its own.
steps_watch() {
  local label=$1 offset=$2 started=$3 interval=1 nap=""
  [ "$STEPS_TERMINAL" = 1 ] || interval=${STEPS_PROGRESS_INTERVAL:-30}
  # A pause that is interrupted ends at once, and no line is cut in half.
  trap '[ -n "$nap" ] && kill "$nap" 2>/dev/null; exit 0' TERM
  while :; do
    sleep "$interval" </dev/null >/dev/null 2>&1 &
    nap=$!
    wait "$nap" || true
    local progress
    progress=$(steps_progress "$offset" $((SECONDS - started)))
    if [ "$STEPS_TERMINAL" = 1 ]; then
      printf '\r\033[K%s ... %s' "$label" "$progress" >&2
    else
      printf '\n    %s: %s' "$label" "$progress" >&2
    fi
    : >"$STEPS_LOG.shown"
  done
}

# run_step LABEL COMMAND...
run_step() {
  local label=$1 started=$SECONDS status=0 offset watcher
  shift
  if [ "${CORVENA_VERBOSE:-0}" = 1 ]; then
    echo "== $label" >&2
    "$@" >&2
    return
  fi
  if [ -z "${STEPS_TERMINAL:-}" ]; then
    if [ -t 2 ]; then STEPS_TERMINAL=1; else STEPS_TERMINAL=0; fi
  fi
  offset=$(stat -c %s "$STEPS_LOG")
  rm -f "$STEPS_LOG.shown"
  printf '%s ... ' "$label" >&2
  # The step itself runs in the foreground, so that an interrupt reaches it; the watcher is
  # the background job.
  steps_watch "$label" "$offset" "$started" &
  watcher=$!
  "$@" >>"$STEPS_LOG" 2>&1 || status=$?
  kill "$watcher" 2>/dev/null
  wait "$watcher" 2>/dev/null || true
  if [ "$STEPS_TERMINAL" = 1 ]; then
    printf '\r\033[K%s ... ' "$label" >&2
  elif [ -e "$STEPS_LOG.shown" ]; then
    # Progress lines came between the label and its end: the end gets a line of its own.
    printf '\n%s ... ' "$label" >&2
  fi
  rm -f "$STEPS_LOG.shown"
  if [ "$status" -eq 0 ]; then
    printf 'done (%s)\n' "$(steps_duration $((SECONDS - started)))" >&2
    return 0
  fi
  printf 'FAILED after %s (exit status %d); the last lines of %s:\n' \
    "$(steps_duration $((SECONDS - started)))" "$status" "$STEPS_LOG" >&2
  tail -n "${STEPS_TAIL_LINES:-40}" "$STEPS_LOG" | sed 's/^/    /' >&2
  return "$status"
}
