#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages when it is missing.
# Idempotent; runs as root or through sudo. One line per step; the package manager's own output
# goes to build/logs/setup.log and is shown only when a step fails.
set -euo pipefail

packages=(
  cmake g++ make pkg-config ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev
  libsoxr-dev libsndfile1-dev
  libsystemd-dev
  libpulse-dev
  libical-dev libplist-dev liburiparser-dev libssl-dev
  clang libclang-rt-14-dev
  pulseaudio pulseaudio-utils espeak-ng sox
  pipewire pipewire-bin pipewire-pulse wireplumber
  procps python3 python3-matplotlib dbus
  xdg-utils libglib2.0-bin desktop-file-utils
  khal todoman vdirsyncer radicale
)

# The packaged WebRTC audio processing module: the upstream pkg-config package where the
# distribution has it, otherwise Debian 12's packaged WebRTC build.
if apt-cache show libwebrtc-audio-processing-1-dev >/dev/null 2>&1; then
  packages+=(libwebrtc-audio-processing-1-dev)
else
  packages+=(libtgowt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/steps.sh"
start_step_log "$root/build/logs/setup.log"
export DEBIAN_FRONTEND=noninteractive
run_step "setup: reading Debian's package lists" "${as_root[@]}" apt-get update
run_step "setup: installing ${#missing[@]} packages (${missing[*]:0:4}${missing[4]:+ ...})" \
  "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
