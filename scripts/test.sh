#!/usr/bin/env bash
# Every test: the full suite in the "test" preset (warnings are errors), then
# once more in the "asan" preset (AddressSanitizer and
# UndefinedBehaviorSanitizer). The same presets a developer types:
#   cmake --preset test && cmake --build --preset test && ctest --preset test
# Set APPCHECK_SKIP_SANITIZERS=1 for a quick run of the first pass only.
#
# What it spends its time on: two builds, which compute, and two test runs,
# which mostly wait (deadlines, peers, servers, child processes). So the
# tests run several to a core (APPCHECK_TEST_JOBS, three per core unless
# set), the longest first (their COST), and the sanitizer build runs at a
# lower priority while the first pass's tests run, on the processor time
# they leave. Every test still runs, unchanged.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
test_jobs=${APPCHECK_TEST_JOBS:-$((3 * jobs))}

"$root/scripts/install-deps.sh" test
cd "$root"
# shellcheck source=lib/compiler-cache.sh
source "$root/scripts/lib/compiler-cache.sh"
use_compiler_cache "$root"

sanitizers=1
[ "${APPCHECK_SKIP_SANITIZERS:-0}" = 1 ] && sanitizers=0

echo "== tests"
cmake --preset test >/dev/null
cmake --build --preset test -j"$jobs"

# The sanitizer build, in a process group of its own so that every compiler
# it started goes with it if this script is stopped.
asan_build=
asan_log=
stop_asan_build() {
  if [ -n "$asan_build" ]; then
    kill -TERM -- "-$asan_build" 2>/dev/null || true
    wait "$asan_build" 2>/dev/null || true
  fi
}
trap stop_asan_build EXIT
if [ "$sanitizers" = 1 ]; then
  cmake --preset asan >/dev/null
  asan_log=$root/build-asan/build.log
  echo "(building the asan preset meanwhile, at a lower priority: $asan_log)"
  setsid nice -n 10 cmake --build --preset asan -j"$jobs" >"$asan_log" 2>&1 &
  asan_build=$!
fi

status=0
ctest --preset test -j"$test_jobs" || status=$?

if [ "$sanitizers" = 1 ]; then
  echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  built=0
  wait "$asan_build" || built=$?
  asan_build=
  if [ "$built" -ne 0 ]; then
    cat "$asan_log"
    echo "the asan build failed" >&2
    exit 1
  fi
  ctest --preset asan -j"$test_jobs" || status=$?
fi
exit "$status"
