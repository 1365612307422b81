# Sourced by scripts that need a private PipeWire (pipewire, wireplumber and pipewire-pulse under
# a private session bus and runtime directory) with the virtual devices of private-pulse.pa: the
# sinks "speakers" (default output) and "micfeed", and the source "mic" (default input) that
# hears whatever is played into micfeed. Exports the clients' environment (PULSE_SERVER and the
# runtime directory); stop_private_pipewire (or the caller's EXIT trap) ends it by pid.

private_pipewire_pids=()

# start_private_pipewire DIR
start_private_pipewire() {
  local dir=$1 lib
  lib=$(dirname "${BASH_SOURCE[0]}")
  export XDG_RUNTIME_DIR="$dir/pipewire/runtime" HOME="$dir/pipewire/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_STATE_HOME="$HOME/.local/state"
  # pipewire-pulse puts its socket in PULSE_RUNTIME_PATH: where libpulse clients look for it.
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse" PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  mkdir -p "$HOME"
  # WirePlumber needs a session bus; without it default changes are refused.
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
    >"$dir/pipewire/dbus.log" 2>&1 &
  private_pipewire_pids+=($!)
  local _
  # WirePlumber gives up at once when the bus is not listening yet.
  for _ in $(seq 250); do [ -S "$XDG_RUNTIME_DIR/bus" ] && break; sleep 0.02; done
  pipewire >"$dir/pipewire/pipewire.log" 2>&1 &
  private_pipewire_pids+=($!)
  for _ in $(seq 250); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.02; done
  wireplumber >"$dir/pipewire/wireplumber.log" 2>&1 &
  private_pipewire_pids+=($!)
  pipewire-pulse >"$dir/pipewire/pipewire-pulse.log" 2>&1 &
  private_pipewire_pids+=($!)
  for _ in $(seq 250); do pactl info >/dev/null 2>&1 && break; sleep 0.02; done
  local line
  while read -r line; do
    case $line in '' | '#'*) continue ;; esac
    # shellcheck disable=SC2086 # the file's words are pactl's arguments
    pactl $line >/dev/null
  done <"$lib/private-pulse.pa"
  # The defaults are set once WirePlumber has taken them.
  for _ in $(seq 250); do
    pactl info | grep -q '^Default Source: mic$' && pactl info | grep -q '^Default Sink: speakers$' &&
      break
    sleep 0.02
  done
}

# Ends the servers in the reverse order of their start, the bus last.
stop_private_pipewire() {
  local i
  for ((i = ${#private_pipewire_pids[@]} - 1; i >= 0; i--)); do
    kill "${private_pipewire_pids[$i]}" 2>/dev/null || true
    wait "${private_pipewire_pids[$i]}" 2>/dev/null || true
  done
  private_pipewire_pids=()
}
