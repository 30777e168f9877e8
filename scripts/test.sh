#!/usr/bin/env bash
# Every test: the full suite in the "test" preset (warnings are errors), then
# once more in the "asan" preset (AddressSanitizer and
# UndefinedBehaviorSanitizer). The same presets a developer types:
#   cmake --preset test && cmake --build --preset test && ctest --preset test
# Set APPCHECK_SKIP_SANITIZERS=1 for a quick run of the first pass only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/install-deps.sh" test

run_suite() {
  local preset=$1
  (cd "$root" &&
    cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j"$jobs" &&
    ctest --preset "$preset" -j"$jobs")
}

echo "== tests"
run_suite test

if [ "${APPCHECK_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  run_suite asan
fi
