#!/usr/bin/env bash
# The thread-safety lane: clang's thread-safety analysis over the recorder, the runtime and the
# audio platform, with its warnings as errors. Nothing is built or run: a clang configuration in
# BUILD_DIR (default build-thread-safety) gives each source's command, and every source is
# compiled syntax-only. One line of progress; the diagnostics are shown when it fails.
#
# thread_safety.sh --check FILE [CLANG ARGUMENT...]: compiles one file syntax-only with the
# lane's flags (its exit status says whether the analysis accepted it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clang=${CORVENA_CLANG:-clang++}
flags=(-Wthread-safety -Werror=thread-safety -include "$root/scripts/lib/clang14_source_location.h")

if [ "${1:-}" = "--check" ]; then
  file=$2
  shift 2
  exec "$clang" -std=c++20 -fsyntax-only -I"$root" "${flags[@]}" "$@" "$file"
fi

"$root/scripts/setup.sh"
source "$root/scripts/lib/steps.sh"
build_dir=${BUILD_DIR:-$root/build-thread-safety}
start_step_log "$build_dir/logs/thread-safety.log"

check() {
  CC=${clang/clang++/clang} CXX=$clang cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug \
    -DBUILD_TESTING=OFF -DCORVENA_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  python3 "$root/scripts/lib/syntax_check.py" "$build_dir/compile_commands.json" "$root" \
    "$(nproc)" recorder,platform -- "${flags[@]}"
}

run_step "thread safety: clang's analysis of the recorder, runtime and platform" check
