#!/usr/bin/env bash
# Every test: the full suite in a warnings-as-errors build, then once more
# under AddressSanitizer and UndefinedBehaviorSanitizer.
# Set APPCHECK_SKIP_SANITIZERS=1 for a quick run of the first pass only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/install-deps.sh" test

run_suite() {
  local build=$1; shift
  cmake -S "$root" -B "$build" -DAPPCHECK_WERROR=ON "$@" >/dev/null
  cmake --build "$build" -j"$jobs"
  ctest --test-dir "$build" -j"$jobs" --timeout 300 --output-on-failure
}

echo "== tests"
run_suite "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ "${APPCHECK_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DAPPCHECK_SANITIZE=address,undefined
fi
