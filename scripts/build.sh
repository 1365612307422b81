#!/usr/bin/env bash
# Configures and builds the project. BUILD_DIR (default build), BUILD_TYPE (default Release),
# SANITIZE (address or thread) and FUZZ (set: also the libFuzzer binaries, with CC=clang
# CXX=clang++) choose the build; extra arguments go to cmake --build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build_dir=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DCORVENA_SANITIZE="${SANITIZE:-}" ${FUZZ:+-DCORVENA_FUZZ=ON} >/dev/null
cmake --build "$build_dir" -j"$(nproc)" "$@"
