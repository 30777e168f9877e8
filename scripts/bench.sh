#!/usr/bin/env bash
# Builds appcheck and its benchmarks in Release, runs every comparison side by
# side (HttpClient vs libcurl, md5Hex vs OpenSSL, signing and opening vs the
# bare RSA operation, the whole run vs curl) and prints a table of ratios of
# medians. See bench/README.md.
# Usage: scripts/bench.sh [--quick]   (--quick: fewer repetitions, a smoke run)
# Environment: APPCHECK_BENCH_BUILD_DIR (default build-bench),
#              APPCHECK_BENCH_RESULTS (default <build>/bench-results).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/base-url.sh
source "$root/scripts/lib/base-url.sh"
build=${APPCHECK_BENCH_BUILD_DIR:-$root/build-bench}
results=${APPCHECK_BENCH_RESULTS:-$build/bench-results}

repetitions=15      # Google Benchmark repetitions, randomly interleaved
min_time=0.2        # seconds per repetition
syscall_exchanges=200
speed_seconds=3
warmup=5
runs=40
rss_samples=7
case "${1:-}" in
  "") ;;
  --quick) repetitions=3 min_time=0.05 syscall_exchanges=50 speed_seconds=1 warmup=2 runs=10 rss_samples=3 ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

# --- packages ---------------------------------------------------------------
"$root/scripts/install-deps.sh" run
bench_packages=(libbenchmark-dev libcurl4-openssl-dev curl hyperfine strace time python3 openssl)
missing=()
for package in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- build ------------------------------------------------------------------
echo "building in $build (Release)" >&2
# Tests on for appcheck-e2e alone (the program with its base URL from the
# environment), so that the whole run uses a free port; no test is built.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DAPPCHECK_BUILD_BENCHMARKS=ON \
      -DAPPCHECK_BUILD_TESTS=ON -DAPPCHECK_BUILD_DEVSERVER=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target appcheck-e2e appcheck-devserver appcheck-bench-server \
      appcheck-bench-exchange appcheck-bench-exchanges appcheck-bench-md5 appcheck-bench-crypto >/dev/null
bench=$build/bench
rm -rf "$results"
mkdir -p "$results"

# Every server this script starts is stopped by its process id on the way out.
servers=()
stop_servers() {
  for pid in "${servers[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  servers=()
}
trap stop_servers EXIT


google_benchmark() {
  local program=$1 out=$2
  echo "running $(basename "$program")" >&2
  "$program" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
             --benchmark_report_aggregates_only=true --benchmark_min_time="$min_time" \
             --benchmark_out="$out" --benchmark_out_format=json >"${out%.json}.txt"
}

# --- 1, 2: exchange latency and body throughput ------------------------------
google_benchmark "$bench/appcheck-bench-exchange" "$results/exchange.json"

# --- 3: system calls per exchange --------------------------------------------
# The server runs in a process of its own so that strace sees only the client.
echo "counting system calls" >&2
"$bench/appcheck-bench-server" "$results/bench-server.port" &
servers+=($!)
bench_url="http://127.0.0.1:$(wait_for_ready_file "${servers[-1]}" "$results/bench-server.port")"
for body in length-1k chunked-1k; do
  for count in "$syscall_exchanges" $((2 * syscall_exchanges)); do
    strace -c -f -o "$results/strace-appcheck-$body-$count.txt" \
      "$bench/appcheck-bench-exchanges" "$bench_url/$body" "$count"
    strace -c -f -o "$results/strace-libcurl-$body-$count.txt" \
      "$bench/appcheck-bench-exchanges" "$bench_url/$body" "$count" --libcurl
  done
done
stop_servers

# --- 4: MD5 ------------------------------------------------------------------
google_benchmark "$bench/appcheck-bench-md5" "$results/md5.json"

# --- 5: signing and opening ----------------------------------------------------
google_benchmark "$bench/appcheck-bench-crypto" "$results/crypto.json"
echo "running openssl speed rsa1024" >&2
openssl speed -seconds "$speed_seconds" rsa1024 >"$results/openssl-speed.txt" 2>/dev/null

# --- 6: the whole run against the development service ------------------------
base_url=$(base_url_from_cache "$build")
base_url_parse "$base_url" || { echo "cannot read the base URL '$base_url'" >&2; exit 1; }
version_code=$(sed -n 's|^APPCHECK_VERSION_API_CODE:STRING=||p' "$build/CMakeCache.txt")
announcement_code=$(sed -n 's|^APPCHECK_ANNOUNCEMENT_API_CODE:STRING=||p' "$build/CMakeCache.txt")
# The service on a free port; appcheck-e2e and curl are pointed at it.
"$build/appcheck-devserver" --port 0 --ready-file "$results/devserver.ready" 2>"$results/devserver.log" &
servers+=($!)
port=$(wait_for_ready_file "${servers[-1]}" "$results/devserver.ready" "$results/devserver.log")
base_url=$(base_url_with_port "$base_url" "$port")
export APPCHECK_TEST_BASE_URL=$base_url
echo "timing the whole run against the development service on port $port" >&2

appcheck_command="$build/appcheck-e2e"
# Over https curl trusts what the build trusts: the development CA for the
# default base URL (the service's defaults serve its certificate).
curl_tls=
if [ "$base_url_scheme" = https ] && [ -s "$build/dev/dev-ca.pem" ]; then
  curl_tls="--cacert $build/dev/dev-ca.pem "
fi
curl_command="curl -s $curl_tls$base_url/$version_code $base_url/$announcement_code"
# A run that does not verify both answers is not the run being timed.
if [ "$("$appcheck_command" </dev/null | grep -c '时间戳验证通过')" -ne 2 ]; then
  echo "appcheck did not verify both answers of the development service" >&2
  exit 1
fi
# hyperfine gives the commands an empty standard input: appcheck's final
# wait returns at once.
hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-json "$results/whole-run.json" \
  "$appcheck_command" "$curl_command" >"$results/whole-run.txt"
for _ in $(seq "$rss_samples"); do
  /usr/bin/time -f '%M' -o "$results/rss.tmp" "$appcheck_command" </dev/null >/dev/null
  cat "$results/rss.tmp" >>"$results/rss-appcheck.txt"
  # shellcheck disable=SC2086 # the command is words on purpose
  /usr/bin/time -f '%M' -o "$results/rss.tmp" $curl_command </dev/null >/dev/null
  cat "$results/rss.tmp" >>"$results/rss-curl.txt"
done
rm -f "$results/rss.tmp"
# Connections per run: every connect() the program makes (one TCP connection,
# and over https one TLS handshake on it, when the service keeps it open).
strace -f -e trace=connect -o "$results/connects-appcheck.txt" "$appcheck_command" </dev/null >/dev/null
# shellcheck disable=SC2086 # the command is words on purpose
strace -f -e trace=connect -o "$results/connects-curl.txt" $curl_command </dev/null >/dev/null
stop_servers

cat >"$results/settings.json" <<JSON
{"syscall_exchanges": $syscall_exchanges, "appcheck_command": "$appcheck_command",
 "curl_command": "$curl_command", "repetitions": $repetitions, "runs": $runs}
JSON
{
  echo "machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -1), kernel $(uname -r)"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$results/machine.txt"
echo
python3 "$root/bench/report.py" "$results"
