#!/usr/bin/env bash
# Every test: the full suite in the "test" preset (warnings are errors), then
# once more in the "asan" preset (AddressSanitizer and
# UndefinedBehaviorSanitizer), then one client shared by threads in the
# "tsan" preset (ThreadSanitizer; the library and that test only). The same
# presets a developer types:
#   cmake --preset test && cmake --build --preset test && ctest --preset test
# Set APPCHECK_SKIP_SANITIZERS=1 for a quick run of the first pass only.
#
# What it spends its time on: two builds, which compute, and two test runs,
# which mostly wait (deadlines, peers, servers, child processes). So the
# tests run several to a core (APPCHECK_TEST_JOBS, three per core unless
# set), the longest first (their COST), and the sanitizer build runs at a
# lower priority while the first pass's tests run, on the processor time
# they leave; the ThreadSanitizer build, likewise, while the sanitizer
# pass's tests run. Every test still runs, unchanged.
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

# A sanitizer build runs in the background, in a process group of its own
# so that every compiler it started goes with it if this script is stopped.
background_build=
background_log=
start_background_build() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  background_log=$root/build-$preset/build.log
  echo "(building the $preset preset meanwhile, at a lower priority: $background_log)"
  setsid nice -n 10 cmake --build --preset "$preset" -j"$jobs" >"$background_log" 2>&1 &
  background_build=$!
}
finish_background_build() {
  local built=0
  wait "$background_build" || built=$?
  background_build=
  if [ "$built" -ne 0 ]; then
    cat "$background_log"
    echo "the build in $background_log failed" >&2
    exit 1
  fi
}
stop_background_build() {
  if [ -n "$background_build" ]; then
    kill -TERM -- "-$background_build" 2>/dev/null || true
    wait "$background_build" 2>/dev/null || true
  fi
}
trap stop_background_build EXIT
if [ "$sanitizers" = 1 ]; then
  start_background_build asan
fi

status=0
ctest --preset test -j"$test_jobs" || status=$?

if [ "$sanitizers" = 1 ]; then
  echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  finish_background_build
  # The tsan preset's test runs against the test preset's development service.
  start_background_build tsan
  ctest --preset asan -j"$test_jobs" || status=$?
  echo "== one client shared by threads, under ThreadSanitizer"
  finish_background_build
  ctest --preset tsan -j"$test_jobs" || status=$?
fi
exit "$status"
