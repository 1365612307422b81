#!/usr/bin/env bash
# Sets up, builds and runs every test: the Release build's whole suite, then the runtime
# seam's suite again under the thread sanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

BUILD_DIR="$root/build" "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j2 --timeout 600

BUILD_DIR="$root/build-tsan" BUILD_TYPE=Debug SANITIZE=thread "$root/scripts/build.sh" --target runtime_tests
ctest --test-dir "$root/build-tsan" --output-on-failure -R '^runtime\.' --timeout 600
