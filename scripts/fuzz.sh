#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for
# SECONDS seconds, starting from its committed corpus (fuzz/corpus/<target>).
#
#   scripts/fuzz.sh SECONDS [target...]     (default: every target)
#
# New inputs go to a scratch corpus, build-fuzz/fuzz-work/<target>/corpus,
# never into the committed one unless APPCHECK_FUZZ_MERGE=1: then the inputs
# that add coverage are merged into fuzz/corpus/<target> at the end. A crash
# is written to build-fuzz/fuzz-work/<target>/artifacts/; minimise it with
#   build-fuzz/fuzz/<target> -minimize_crash=1 -runs=20000 <crash-file>
# and commit the result to the corpus, where the test suite replays it.
#
# APPCHECK_FUZZ_PARALLEL=N runs N targets at a time (default 1).
# Exit status: 0 when no target found anything, 1 otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${APPCHECK_FUZZ_BUILD_DIR:-$root/build-fuzz}
all_targets=(fuzz_response_reader fuzz_url fuzz_response_path fuzz_md5 fuzz_http_date fuzz_proxy_url fuzz_no_proxy
  fuzz_kept_files fuzz_settings fuzz_connect_answer fuzz_dns_proxy_answer)

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [target...]   (targets: ${all_targets[*]})" >&2
  exit 2
fi
seconds=$1; shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for target in "${targets[@]}"; do
  [ -d "$root/fuzz/corpus/$target" ] || { echo "unknown target: $target" >&2; exit 2; }
done
parallel=${APPCHECK_FUZZ_PARALLEL:-1}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPPCHECK_WERROR=ON \
  -DAPPCHECK_BUILD_FUZZERS=ON -DAPPCHECK_BUILD_TESTS=OFF -DAPPCHECK_BUILD_DEVSERVER=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

run_target() {
  local target=$1
  local work=$build/fuzz-work/$target
  local committed=$root/fuzz/corpus/$target
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  local dict=()
  [ -f "$root/fuzz/dict/$target.dict" ] && dict=(-dict="$root/fuzz/dict/$target.dict")
  # The first directory receives new inputs; the committed one is only read.
  local status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dict[@]}" \
      "$work/corpus" "$committed" >"$work/log" 2>&1 || status=$?
  if [ "${APPCHECK_FUZZ_MERGE:-0}" = 1 ] && [ $status -eq 0 ]; then
    "$build/fuzz/$target" -merge=1 "$committed" "$work/corpus" >>"$work/log" 2>&1 || true
  fi
  echo "$status" >"$work/status"
}

running=0
for target in "${targets[@]}"; do
  echo "== $target: ${seconds}s (log: $build/fuzz-work/$target/log)"
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

found=0
printf '\n%-22s %8s %12s %8s %7s %7s %6s %8s  %s\n' target seconds executions exec/s cov ft corpus rss_mb result
for target in "${targets[@]}"; do
  work=$build/fuzz-work/$target
  log=$work/log
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
  last=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: ' | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  artifacts=$(find "$work/artifacts" -type f | wc -l)
  result=ok
  if [ "$(cat "$work/status")" != 0 ] || [ "$artifacts" -gt 0 ]; then
    result="FOUND ($artifacts artifact(s) in $work/artifacts)"
    found=1
  fi
  printf '%-22s %8s %12s %8s %7s %7s %6s %8s  %s\n' "$target" "$seconds" "$(stat number_of_executed_units)" \
    "$(stat average_exec_per_sec)" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$(stat peak_rss_mb)" "$result"
done
exit $found
