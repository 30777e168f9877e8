#!/usr/bin/env bash
# The appcheck program and its proxy variables, against the real development
# service and a real tinyproxy, both on free ports: https_proxy / HTTPS_PROXY
# through a CONNECT tunnel, http_proxy in the absolute form (HTTP_PROXY never),
# no_proxy / NO_PROXY going around (also blank-separated), empty variables
# read as unset, a proxy that is down, a variable that cannot be used, and
# credentials that never show.
# Usage: program_proxy_test.sh APPCHECK_E2E DEVSERVER BASE_URL_PARTS TINYPROXY
# (BASE_URL_PARTS: the build's base-url.env, the built-in base URL's parts)
# For an https base URL the service serves APPCHECK_E2E_TLS_CERT and
# APPCHECK_E2E_TLS_KEY.
set -uo pipefail
# shellcheck source=../../scripts/lib/base-url.sh
source "$(dirname "$0")/../../scripts/lib/base-url.sh"
appcheck=$1 devserver=$2 tinyproxy=$4
base_url_load "$3" || exit 2
tls=()
if [ "$base_url_scheme" = https ] && [ -n "${APPCHECK_E2E_TLS_CERT:-}" ]; then
  tls=(--tls-cert "$APPCHECK_E2E_TLS_CERT" --tls-key "$APPCHECK_E2E_TLS_KEY")
fi
# Whatever the machine's environment says, each run below sets its own.
unset https_proxy HTTPS_PROXY http_proxy HTTP_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY

work=$(mktemp -d)
secure= plain= proxy=
trap 'stop_process "$secure"; stop_process "$plain"; stop_process "$proxy"; rm -rf "$work"' EXIT

failures=0 passed=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
pass() { passed=$((passed + 1)); }

# start_service NAME ARGS...: the service's port in $port
start_service() {
  local name=$1
  shift
  "$devserver" --port 0 --ready-file "$work/$name.ready" "$@" 2>>"$work/$name.log" &
  started=$!
  port=$(wait_for_ready_file "$started" "$work/$name.ready" "$work/$name.log") || exit 1
}

# tinyproxy on a free port: a few tries, in case another program takes one.
start_proxy() {
  local attempt
  for attempt in 1 2 3 4 5 6 7 8; do
    proxy_port=$((20000 + RANDOM % 40000))
    printf 'Port %s\nListen 127.0.0.1\nLogLevel Info\nMaxClients 16\nTimeout 60\n' "$proxy_port" >"$work/tinyproxy.conf"
    : >"$work/tinyproxy.log"
    "$tinyproxy" -d -c "$work/tinyproxy.conf" >>"$work/tinyproxy.log" 2>&1 </dev/null &
    proxy=$!
    for _ in $(seq 100); do
      grep -q 'Starting main loop' "$work/tinyproxy.log" && return 0
      kill -0 "$proxy" 2>/dev/null || break
      sleep 0.1
    done
    stop_process "$proxy"
    proxy=
  done
  echo "tinyproxy did not start:"; cat "$work/tinyproxy.log"
  exit 1
}

start_service secure "${tls[@]}"
secure=$started
secure_url=$(base_url_with_port "$port")
secure_port=$port
start_service plain --plain
plain=$started
plain_url="http://127.0.0.1:$port"
start_proxy
proxy_url="http://127.0.0.1:$proxy_port"
# Nothing listens on port 1: a proxy that is down.
down_url="http://127.0.0.1:1"
service_host=$base_url_host

# run URL [VAR=VALUE...] -- [ARGS...]: status in $status, output in $work/out and $work/err
run() {
  local url=$1
  shift
  local assignments=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do assignments+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  env APPCHECK_TEST_BASE_URL="$url" "${assignments[@]}" timeout 60 "$appcheck" "$@" </dev/null \
    >"$work/out" 2>"$work/err"
  status=$?
}

# The direct runs are what every proxied run must print.
run "$secure_url" --
cp "$work/out" "$work/secure.expected"
run "$plain_url" --
cp "$work/out" "$work/plain.expected"
grep -q '^获取公告成功$' "$work/secure.expected" || { echo "the direct https run failed:"; cat "$work/secure.expected"; exit 1; }
grep -q '^获取公告成功$' "$work/plain.expected" || { echo "the direct http run failed:"; cat "$work/plain.expected"; exit 1; }

# expect_run NAME EXPECTED_FILE: the last run printed EXPECTED_FILE, exit status 0, no standard error
expect_run() {
  local name=$1 expected=$2
  if [ "$status" -ne 0 ]; then
    fail "$name: exit status $status"; cat "$work/err"
  elif ! diff -u "$expected" "$work/out"; then
    fail "$name: console output differs (above)"
  elif [ -s "$work/err" ]; then
    fail "$name: standard error not empty:"; cat "$work/err"
  else
    pass
  fi
}

proxy_log_has() { grep -qF "$1" "$work/tinyproxy.log"; }

# 1. https through the proxy, in either case of the variable.
connect_target=$base_url_host_in_url
for variable in https_proxy HTTPS_PROXY; do
  : >"$work/tinyproxy.log"
  run "$secure_url" "$variable=$proxy_url" --
  expect_run "$variable through tinyproxy" "$work/secure.expected"
  if proxy_log_has "CONNECT $connect_target:$secure_port HTTP/1.1"; then pass; else fail "$variable: tinyproxy saw no CONNECT"; cat "$work/tinyproxy.log"; fi
done

# 2. http through the proxy in the absolute form; HTTP_PROXY is never read.
: >"$work/tinyproxy.log"
run "$plain_url" "http_proxy=$proxy_url" --
expect_run "http_proxy through tinyproxy" "$work/plain.expected"
if proxy_log_has "GET $plain_url/"; then pass; else fail "http_proxy: tinyproxy saw no absolute-form GET"; cat "$work/tinyproxy.log"; fi
run "$plain_url" "HTTP_PROXY=$down_url" --
expect_run "HTTP_PROXY is ignored" "$work/plain.expected"
run "$plain_url" "https_proxy=$down_url" "HTTPS_PROXY=$down_url" --
expect_run "an http service ignores https_proxy" "$work/plain.expected"

# 3. no_proxy / NO_PROXY go around a proxy that is down.
for assignment in "no_proxy=$service_host" "NO_PROXY=localhost,$service_host" "no_proxy=*" \
                  "no_proxy=other.example, $service_host"; do
  run "$secure_url" "https_proxy=$down_url" "$assignment" --
  expect_run "https_proxy down, $assignment" "$work/secure.expected"
done

# 4. The proxy down: both queries fail, and --verbose says why.
printf '%s\n' 调用版本判断 请求失败 调用获取公告 请求失败 >"$work/failed.expected"
run "$secure_url" "https_proxy=$down_url" "no_proxy=other.example" --
expect_run "proxy down" "$work/failed.expected"
run "$secure_url" "https_proxy=$down_url" -- --verbose
if grep -q 'proxy not reachable' "$work/err" && grep -qF 'proxy: http://127.0.0.1:1 (from https_proxy)' "$work/err"; then
  pass
else
  fail "proxy down, --verbose: no reason"; cat "$work/err"
fi

# 5. Credentials never show: not in --version, --verbose or a refusal.
credentials="checkin:top%53ecret"
no_credentials() {
  if grep -qE 'top%53ecret|topSecret|Y2hlY2tpbjp0b3BTZWNyZXQ' "$work/out" "$work/err"; then
    fail "$1: the credentials showed"
  else
    pass
  fi
}
run "$secure_url" "https_proxy=http://$credentials@127.0.0.1:$proxy_port" -- --version
if [ "$status" -eq 0 ] && grep -qxF "proxy: $proxy_url (from https_proxy)" "$work/out"; then pass; else fail "--version: no proxy line"; cat "$work/out"; fi
no_credentials --version
run "$secure_url" "https_proxy=http://$credentials@127.0.0.1:$proxy_port" -- --verbose
if [ "$status" -eq 0 ] && diff -q "$work/secure.expected" "$work/out" >/dev/null; then pass; else fail "--verbose with credentials: output differs"; fi
no_credentials --verbose
run "$secure_url" "https_proxy=socks5://$credentials@127.0.0.1:1080" --
if [ "$status" -eq 2 ] && [ ! -s "$work/out" ] && grep -q '^appcheck: https_proxy: ' "$work/err"; then pass; else fail "an unusable proxy variable: status $status"; cat "$work/err"; fi
no_credentials "an unusable proxy variable"
run "$secure_url" "https_proxy=$proxy_url" "no_proxy=$service_host" -- --version
if grep -qxF "proxy: none (no_proxy names the service's host)" "$work/out"; then pass; else fail "--version: bypass not shown"; cat "$work/out"; fi

# 6. With no proxy variable the program prints no proxy line.
run "$secure_url" -- --version
if grep -q '^proxy:' "$work/out"; then fail "--version shows a proxy without any variable"; else pass; fi

# 7. An empty variable counts as unset, as curl reads them: the other case
# is in force, and the proxy is never bypassed through it.
run "$secure_url" "https_proxy=" "HTTPS_PROXY=$proxy_url" -- --version
if grep -qxF "proxy: $proxy_url (from HTTPS_PROXY)" "$work/out"; then pass; else fail "https_proxy= hid HTTPS_PROXY"; cat "$work/out"; fi
run "$secure_url" "https_proxy=$proxy_url" "no_proxy=" "NO_PROXY=$service_host" -- --version
if grep -qxF "proxy: none (NO_PROXY names the service's host)" "$work/out"; then pass; else fail "no_proxy= hid NO_PROXY"; cat "$work/out"; fi

# 8. A blank-separated no_proxy is split, with a warning on standard error.
run "$secure_url" "https_proxy=$down_url" "no_proxy=other.example $service_host" --
if [ "$status" -eq 0 ] && diff -q "$work/secure.expected" "$work/out" >/dev/null &&
  grep -qxF 'appcheck: no_proxy: entries separated by blanks are read as separate entries; separate them with commas' "$work/err"; then
  pass
else
  fail "blank-separated no_proxy: status $status"; cat "$work/out" "$work/err"
fi

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
