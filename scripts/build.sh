#!/usr/bin/env bash
# Configures and builds the project. BUILD_DIR (default build), BUILD_TYPE (default Release),
# SANITIZE (address or thread) and FUZZ (set: also the libFuzzer binaries, with CC=clang
# CXX=clang++) choose the build; extra arguments go to cmake --build. One line per step; the
# compiler's output goes to BUILD_DIR/logs/build.log and is shown only when a step fails
# (CORVENA_VERBOSE=1 shows it all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
source "$root/scripts/lib/steps.sh"
build_dir=${BUILD_DIR:-$root/build}
# Objects are cached by content relative to the checkout, so a second clone or work tree reuses
# them too.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The shared precompiled headers (cmake/precompiled_headers.cmake) are cacheable only when the
# cache trusts their macros and the time stamps of a header that was just built.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
start_step_log "$build_dir/logs/build.log"
what="${BUILD_TYPE:-Release}${SANITIZE:+ with the $SANITIZE sanitizer}${FUZZ:+ and fuzzers} in ${build_dir#"$root"/}"
run_step "build: configuring ($what)" \
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DCORVENA_SANITIZE="${SANITIZE:-}" ${FUZZ:+-DCORVENA_FUZZ=ON}
targets="everything"
for argument in "$@"; do
  case "$argument" in --target) targets="" ;; -*) ;; *) targets+="${targets:+ }$argument" ;; esac
done
run_step "build: compiling $targets" cmake --build "$build_dir" -j"$(nproc)" "$@"
