#!/usr/bin/env bash
# Builds appcheck and its benchmarks in Release, runs every comparison side by
# side (HttpClient vs libcurl, md5Hex vs OpenSSL, signing and opening vs the
# bare RSA operation, the whole run vs curl and vs a bare OpenSSL client) and
# prints a table of ratios of medians. See bench/README.md.
# Usage: scripts/bench.sh [--quick | --whole-run]
#   --quick      fewer repetitions, a smoke run
#   --whole-run  only the whole https run, static and shared, against the
#                bare OpenSSL client that makes the same handshake and GETs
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
whole_run_only=0
case "${1:-}" in
  "") ;;
  --quick) repetitions=3 min_time=0.05 syscall_exchanges=50 speed_seconds=1 warmup=2 runs=10 rss_samples=3 ;;
  --whole-run) whole_run_only=1 ;;
  *) echo "usage: $0 [--quick | --whole-run]" >&2; exit 2 ;;
esac

# --- packages ---------------------------------------------------------------
"$root/scripts/install-deps.sh" run
bench_packages=(libbenchmark-dev libcurl4-openssl-dev curl hyperfine strace time python3 openssl valgrind libcpp-httplib-dev)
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
if [ "$whole_run_only" = 1 ]; then
  cmake --build "$build" -j"$(nproc)" --target appcheck-e2e appcheck-devserver appcheck-bench-bare-client >/dev/null
else
  cmake --build "$build" -j"$(nproc)" --target appcheck-e2e appcheck-devserver appcheck-bench-server \
        appcheck-bench-exchange appcheck-bench-exchanges appcheck-bench-md5 appcheck-bench-crypto \
        appcheck-bench-bare-client >/dev/null
fi
bench=$build/bench
version_code=$(sed -n 's|^APPCHECK_VERSION_API_CODE:STRING=||p' "$build/CMakeCache.txt")
announcement_code=$(sed -n 's|^APPCHECK_ANNOUNCEMENT_API_CODE:STRING=||p' "$build/CMakeCache.txt")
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

appcheck_command="$build/appcheck-e2e"
curl_command=
# Sections 1 to 6 are left out of a --whole-run run.
if [ "$whole_run_only" = 0 ]; then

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
base_url_load "$build/base-url.env" || exit 1
# The service on a free port; appcheck-e2e and curl are pointed at it.
"$build/appcheck-devserver" --port 0 --ready-file "$results/devserver.ready" 2>"$results/devserver.log" &
servers+=($!)
port=$(wait_for_ready_file "${servers[-1]}" "$results/devserver.ready" "$results/devserver.log")
base_url=$(base_url_with_port "$port")
export APPCHECK_TEST_BASE_URL=$base_url
echo "timing the whole run against the development service on port $port" >&2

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

fi  # sections 1 to 6

# --- 7: where it is deployed: platform store, static program, plain http ----
# Instruction counts (callgrind) are the stable figures on a shared machine;
# CPU times (hyperfine) are shown beside them as ratios to curl in one run.
echo "building the deployment variants" >&2
static_build=$build-static
store_build=$build-store
store_static_build=$build-store-static
jsoncpp_source=$("$root/scripts/jsoncpp-source.sh" "$build/jsoncpp-source" 2>/dev/null || true)
# The variants share the default build's development keys, so that one
# service answers them all.
mkdir -p "$static_build" "$store_build"
cp -a "$build/dev" "$static_build/"
have_static=0
if [ -n "$jsoncpp_source" ] &&
   cmake -S "$root" -B "$static_build" -DCMAKE_BUILD_TYPE=Release -DAPPCHECK_STATIC=ON \
         -DAPPCHECK_JSONCPP_SOURCE_DIR="$jsoncpp_source" -DAPPCHECK_BUILD_TESTS=ON -DAPPCHECK_BUILD_DEVSERVER=OFF \
         -DAPPCHECK_DEVSERVER_EXECUTABLE="$build/appcheck-devserver" >/dev/null &&
   cmake --build "$static_build" -j"$(nproc)" --target appcheck-e2e appcheck-bench-bare-client >/dev/null; then
  have_static=1
else
  echo "no static build (jsoncpp source not available): its rows are left out" >&2
fi
[ "$whole_run_only" = 1 ] || cmake --build "$build" -j"$(nproc)" --target appcheck-bench-kept-client >/dev/null

# Patient services: a run under callgrind is slow, and a handshake the
# service gave up on would count a run that never finished.
"$build/appcheck-devserver" --port 0 --ready-file "$results/devserver-tls.ready" --read-timeout 120 \
  2>"$results/devserver-tls.log" &
servers+=($!)
tls_port=$(wait_for_ready_file "${servers[-1]}" "$results/devserver-tls.ready" "$results/devserver-tls.log")
# Only in a full run: the plain service, and the platform-store programs and
# the store they read.
store_build_and_plain_service() {
  "$build/appcheck-devserver" --plain --port 0 --ready-file "$results/devserver-plain.ready" --read-timeout 120 \
    2>"$results/devserver-plain.log" &
  servers+=($!)
  plain_port=$(wait_for_ready_file "${servers[-1]}" "$results/devserver-plain.ready" "$results/devserver-plain.log")

  # The platform-store program: the same source with no embedded CA, for a
  # host name on the service's port (its certificate names localhost); a
  # loopback URL would trust the development CA unless told not to.
  store_settings=(-DAPPCHECK_BUILD_TESTS=OFF -DAPPCHECK_BUILD_DEVSERVER=OFF -DAPPCHECK_BUILD_JAVA=OFF
    -DAPPCHECK_BASE_URL="https://localhost:$tls_port" -DAPPCHECK_TRUST_DEV_CA=OFF
    -DAPPCHECK_PUBLIC_KEY_FILE="$build/dev/public.pem"
    -DAPPCHECK_APP_KEY="$(head -1 "$build/dev/app_key.txt")"
    -DAPPCHECK_VERSION_API_CODE="$version_code" -DAPPCHECK_ANNOUNCEMENT_API_CODE="$announcement_code")
  cmake -S "$root" -B "$store_build" -DCMAKE_BUILD_TYPE=Release "${store_settings[@]}" >/dev/null
  cmake --build "$store_build" -j"$(nproc)" --target appcheck >/dev/null
  # And as a deployment builds it: static.
  if [ "$have_static" = 1 ]; then
    cmake -S "$root" -B "$store_static_build" -DCMAKE_BUILD_TYPE=Release -DAPPCHECK_STATIC=ON \
      -DAPPCHECK_JSONCPP_SOURCE_DIR="$jsoncpp_source" "${store_settings[@]}" >/dev/null
    cmake --build "$store_static_build" -j"$(nproc)" --target appcheck >/dev/null
  fi

  # The system store with the development CA added, as both clients see it:
  # a hashed directory (the system's files linked, then `openssl rehash`) and
  # the bundle (the system's, then the development CA).
  mkdir -p "$store_dir"
  for file in /etc/ssl/certs/*.pem; do ln -sf "$(readlink -f "$file")" "$store_dir/$(basename "$file")"; done
  cp "$build/dev/dev-ca.pem" "$store_dir/appcheck-dev-ca.pem"
  openssl rehash "$store_dir" 2>/dev/null
  cat /etc/ssl/certs/ca-certificates.crt "$build/dev/dev-ca.pem" >"$results/store-bundle.pem"
}
store_dir=$results/store
plain_port=
[ "$whole_run_only" = 1 ] || store_build_and_plain_service

tls_url=https://127.0.0.1:$tls_port
store_url=https://localhost:$tls_port
plain_url=http://127.0.0.1:$plain_port
# The floor: a bare OpenSSL client (bench/bare_client.cpp) making the same
# handshake against the same CA and the same two GETs, and nothing else;
# linked as the program beside it is.
bare_arguments="$build/dev/dev-ca.pem $tls_url/$version_code $tls_url/$announcement_code"
names=(dynamic_https bare_dynamic store_lazy curl_cacert curl_store)
[ "$whole_run_only" = 1 ] && names=(dynamic_https bare_dynamic curl_cacert)
declare -A commands=(
  [dynamic_https]="$build/appcheck-e2e"
  [bare_dynamic]="$bench/appcheck-bench-bare-client $bare_arguments"
  [store_lazy]="$store_build/appcheck"
  [curl_cacert]="curl -s --cacert $build/dev/dev-ca.pem $tls_url/$version_code $tls_url/$announcement_code"
  [curl_store]="curl -s --cacert $results/store-bundle.pem --capath $store_dir $store_url/$version_code $store_url/$announcement_code"
  [dynamic_plain]="$build/appcheck-e2e"
  [curl_plain]="curl -s $plain_url/$version_code $plain_url/$announcement_code"
)
plain_names=(dynamic_plain curl_plain)
if [ "$have_static" = 1 ]; then
  names=(static_https bare_static static_store "${names[@]}")
  [ "$whole_run_only" = 1 ] && names=(static_https bare_static dynamic_https bare_dynamic curl_cacert)
  commands[static_https]="$static_build/appcheck-e2e"
  commands[bare_static]="$static_build/bench/appcheck-bench-bare-client $bare_arguments"
  commands[static_store]="$store_static_build/appcheck"
  commands[static_plain]="$static_build/appcheck-e2e"
  plain_names=(static_plain "${plain_names[@]}")
fi
[ "$whole_run_only" = 1 ] && plain_names=()

# Each group runs with its own environment: the https service's URL (or the
# plain one's) for appcheck-e2e, and the store directory for the platform
# store program, with no SSL_CERT_FILE (the default bundle then stays unread).
measure_group() {
  local group=$1; shift
  local list=("$@") hyper=() name
  for name in "${list[@]}"; do hyper+=("${commands[$name]}"); done
  hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-json "$results/deploy-$group.json" \
    "${hyper[@]}" >"$results/deploy-$group.txt"
  for name in "${list[@]}"; do
    # Under callgrind a run is slow enough for the service to give up on a
    # handshake (curl with the whole bundle): the count stands regardless.
    # shellcheck disable=SC2086 # the command is words on purpose
    valgrind --tool=callgrind --callgrind-out-file=/dev/null ${commands[$name]} </dev/null \
      2>"$results/callgrind-$name.txt" >/dev/null || true
    : >"$results/rss-$name.txt"
    for _ in $(seq "$rss_samples"); do
      # shellcheck disable=SC2086
      /usr/bin/time -f '%M' -o "$results/rss.tmp" ${commands[$name]} </dev/null >/dev/null
      cat "$results/rss.tmp" >>"$results/rss-$name.txt"
    done
    # shellcheck disable=SC2086
    strace -f -e trace=connect -o "$results/connects-$name.txt" ${commands[$name]} </dev/null >/dev/null
  done
  rm -f "$results/rss.tmp"
}
(
  export APPCHECK_TEST_BASE_URL=$tls_url SSL_CERT_DIR=$store_dir
  unset SSL_CERT_FILE
  for name in "${names[@]}"; do
    case $name in curl_* | bare_*) continue ;; esac
    # shellcheck disable=SC2086
    if [ "$(${commands[$name]} </dev/null | grep -c '时间戳验证通过')" -ne 2 ]; then
      echo "$name did not verify both answers of the development service" >&2
      exit 1
    fi
  done
  echo "timing the deployment variants over https" >&2
  measure_group https "${names[@]}"
  [ "$whole_run_only" = 1 ] && exit 0
  # The bundle named on purpose (SSL_CERT_FILE) beside the directory: read,
  # though only by subject name until a chain needs a certificate.
  SSL_CERT_FILE=$results/store-bundle.pem valgrind --tool=callgrind --callgrind-out-file=/dev/null \
    "$store_build/appcheck" </dev/null 2>"$results/callgrind-store_named_bundle.txt" >/dev/null || true
)
if [ "$whole_run_only" = 0 ]; then
(
  export APPCHECK_TEST_BASE_URL=$plain_url
  echo "timing the deployment variants over plain http" >&2
  measure_group plain "${plain_names[@]}"
)

# --- 8: a kept client: CPU and allocations per call --------------------------
echo "measuring a kept client over 1000 calls" >&2
for mode in kept fresh; do
  "$bench/appcheck-bench-kept-client" "$build/dev" 1000 "$mode" >"$results/kept-client-$mode.json"
done
fi
stop_servers

cat >"$results/settings.json" <<JSON
{"whole_run_only": $whole_run_only, "syscall_exchanges": $syscall_exchanges, "appcheck_command": "$appcheck_command",
 "deploy_https": "${names[*]}", "deploy_plain": "${plain_names[*]}",
 "curl_command": "$curl_command", "repetitions": $repetitions, "runs": $runs}
JSON
{
  echo "machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -1), kernel $(uname -r)"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$results/machine.txt"
echo
python3 "$root/bench/report.py" "$results"

# --- the fleet simulation (its own script, its own build) --------------------
[ "$whole_run_only" = 1 ] || "$root/scripts/fleet-sim.sh"
