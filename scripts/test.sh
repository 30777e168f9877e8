#!/usr/bin/env bash
# Every test: the suite in the "test" preset (warnings are errors), then the
# tests of code that runs once more in the "asan" preset (AddressSanitizer and
# UndefinedBehaviorSanitizer), then one client shared by threads in the
# "tsan" preset (ThreadSanitizer; the library and that test only). Each test
# runs in the pass where it can find something: the checks of the build
# system, the package, the interface and the documents (the label "build")
# in the first, the soak (the label "leaks") under the leak check of the
# second; docs/contributing.md lists which is which. The same presets a
# developer types:
#   cmake --preset test && cmake --build --preset test && ctest --preset test
# Set APPCHECK_SKIP_SANITIZERS=1 for a quick run of the first pass only.
# At the end it prints the ten slowest tests (CTest's own timing), so that
# a slow one is seen when it comes.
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

# run_tests PRESET: one pass, its timing kept in build-PRESET/Testing/times.xml.
passes=()
run_tests() {
  local times=$root/build-$1/Testing/times.xml
  rm -f "$times"
  passes+=("$1")
  ctest --preset "$1" -j"$test_jobs" --output-junit "$times" || status=$?
}
# The ten slowest tests of every pass run, from CTest's JUnit report (awk
# reads all of sort's output: under pipefail, a head that stopped reading
# would fail the script).
print_slowest_tests() {
  local preset times
  echo "== the ten slowest tests"
  for preset in "${passes[@]}"; do
    times=$root/build-$preset/Testing/times.xml
    [ -f "$times" ] || continue
    sed -nE 's/.*<testcase name="([^"]*)"[^>]* time="([0-9.]+)".*/\2 '"$preset"' \1/p' "$times"
  done | sort -gr | awk 'NR <= 10 { time = $1; preset = $2; $1 = $2 = ""; sub(/^ +/, ""); printf "%7.1f s  %-5s %s\n", time, preset, $0 }'
}

status=0
run_tests test

if [ "$sanitizers" = 1 ]; then
  echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  finish_background_build
  # The tsan preset's test runs against the test preset's development service.
  start_background_build tsan
  run_tests asan
  echo "== one client shared by threads, under ThreadSanitizer"
  finish_background_build
  run_tests tsan
fi
print_slowest_tests
echo "== $SECONDS s in all"
exit "$status"
