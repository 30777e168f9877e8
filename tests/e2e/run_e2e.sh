#!/usr/bin/env bash
# Runs the real appcheck program (appcheck-e2e: the same program, its base URL
# from APPCHECK_TEST_BASE_URL) against the real development service on a port
# the service chose, and compares its whole console output.
# Usage: run_e2e.sh APPCHECK DEVSERVER BASE_URL_PARTS CURRENT_VERSION [EMULATOR...]
# (BASE_URL_PARTS: the build's base-url.env, the built-in base URL's parts)
# For an https base URL the service serves APPCHECK_E2E_TLS_CERT and
# APPCHECK_E2E_TLS_KEY when set (the certificate that the client under test
# trusts), else its own defaults.
set -uo pipefail
# shellcheck source=../../scripts/lib/base-url.sh
source "$(dirname "$0")/../../scripts/lib/base-url.sh"
# The program reads proxy variables; these runs go straight to the service.
unset https_proxy HTTPS_PROXY http_proxy no_proxy NO_PROXY
appcheck=$1
devserver=$2
base_url_load "$3" || exit 2
tls=()
if [ "$base_url_scheme" = https ] && [ -n "${APPCHECK_E2E_TLS_CERT:-}" ]; then
  tls=(--tls-cert "$APPCHECK_E2E_TLS_CERT" --tls-key "${APPCHECK_E2E_TLS_KEY:?APPCHECK_E2E_TLS_KEY goes with APPCHECK_E2E_TLS_CERT}")
fi
current_version=$4
shift 4
emulator=("$@")

work=$(mktemp -d)
server=
stop_server() {
  stop_process "$server"
  server=
}
trap 'stop_server; rm -rf "$work"' EXIT

# Starts the service on a free port and points the client at it.
start_server() {
  local port
  rm -f "$work/ready"
  "$devserver" --port 0 --ready-file "$work/ready" "${tls[@]}" "$@" 2>>"$work/server.log" &
  server=$!
  port=$(wait_for_ready_file "$server" "$work/ready" "$work/server.log") || return 1
  APPCHECK_TEST_BASE_URL=$(base_url_with_port "$port")
  export APPCHECK_TEST_BASE_URL
}

failures=0
passed=0

# check NAME EXPECTED_FILE [stdin redirection is /dev/null]
check() {
  local name=$1 expected=$2 actual="$work/actual" status
  timeout 60 "${emulator[@]}" "$appcheck" </dev/null >"$actual" 2>"$work/stderr"
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAIL $name: exit status $status"; cat "$work/stderr"
    failures=$((failures + 1))
  elif ! diff -u "$expected" "$actual"; then
    echo "FAIL $name: console output differs (above)"
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
}

success_lines() {
  local latest=$1 verdict=$2 announcement=$3
  printf '%s\n' 调用版本判断 服务器响应获取版本号成功，开始验证 防劫持验证通过 时间戳验证通过
  printf '获取版本号成功\n最新版本号：%s\n' "$latest"
  printf '您当前版本\n版本号：%s\n' "$current_version"
  printf '%s\n' "$verdict" 调用获取公告 服务器响应公告成功，开始验证 防劫持验证通过 时间戳验证通过
  printf '获取公告成功\n公告内容：%s\n' "$announcement"
}

announcement=$'端到端测试公告\n第二行'

# 1. A newer version is published: too low.
start_server --latest-version 99999 --announcement "$announcement" || exit 1
success_lines 99999 版本过低 "$announcement" >"$work/expected"
check "newer version published" "$work/expected"
stop_server

# 2. The published version is this one: up to date.
start_server --latest-version "$current_version" --announcement "$announcement" || exit 1
success_lines "$current_version" 版本正常 "$announcement" >"$work/expected"
check "same version published" "$work/expected"
stop_server

# 3. A service with another app key rejects the signature; the client prints
#    the business failure and never runs its checks.
start_server --app-key ffffffffffffffffffffffffffffffff || exit 1
timeout 60 "${emulator[@]}" "$appcheck" </dev/null >"$work/actual" 2>"$work/stderr"
if [ $? -eq 0 ] && [ "$(wc -l <"$work/actual")" -eq 4 ] \
   && [ "$(sed -n 1p "$work/actual")" = 调用版本判断 ] \
   && sed -n 2p "$work/actual" | grep -q '^接口业务码响应失败：.' \
   && [ "$(sed -n 3p "$work/actual")" = 调用获取公告 ] \
   && sed -n 4p "$work/actual" | grep -q '^接口业务码响应失败：.'; then
  passed=$((passed + 1))
else
  echo "FAIL wrong app key:"; cat "$work/actual"
  failures=$((failures + 1))
fi
stop_server

# 4. No service at all: the port the last service had, now closed.
printf '%s\n' 调用版本判断 请求失败 调用获取公告 请求失败 >"$work/expected"
check "no service" "$work/expected"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
