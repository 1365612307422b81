#!/usr/bin/env bash
# The thread-safety lane's flags accept right uses of locks and queues and refuse every planted
# fault, each with a thread-safety diagnostic on its own line and no other error.
# usage: planted_faults_test.sh ROOT
set -uo pipefail
root=$1
fixture="$root/tests/platform/runtime/thread_safety/planted_faults.cc"
check="$root/scripts/thread_safety.sh"
command -v "${CORVENA_CLANG:-clang++}" >/dev/null || { echo "no clang++: skipped"; exit 77; }

failures=0
if ! output=$("$check" --check "$fixture" 2>&1); then
  echo "the right uses were refused:"
  echo "$output"
  failures=$((failures + 1))
fi

planted=$("$check" --check "$fixture" -DPLANT_FAULTS -ferror-limit=0 2>&1)
# file:line of every error, and of every error that is a thread-safety one.
errors=$(grep -oE "^[^ ]*planted_faults\.cc:[0-9]+:[0-9]+: error: .*" <<<"$planted")
while IFS=: read -r line fault; do
  if ! grep -qE "planted_faults\.cc:$line:[0-9]+: error: .*\[-Werror,-Wthread-safety" <<<"$errors"; then
    echo "line $line ($fault) was accepted"
    failures=$((failures + 1))
  fi
done < <(grep -n "// fault:" "$fixture" | sed -E 's|^([0-9]+):.*// fault: (.*)$|\1:\2|')
faults=$(grep -c "// fault:" "$fixture")
if grep -v "Wthread-safety" <<<"$errors" | grep -q .; then
  echo "errors other than the planted faults:"
  grep -v "Wthread-safety" <<<"$errors"
  failures=$((failures + 1))
fi
if [ "$faults" -eq 0 ]; then
  echo "no planted fault found in the fixture"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "$faults planted faults refused, the right uses accepted"
exit $((failures > 0))
