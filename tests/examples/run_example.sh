#!/usr/bin/env bash
# Runs an example program against the development service (https when
# CAPI_TLS_CERT, CAPI_TLS_KEY and CAPI_CA are given, else plain http): both
# answers verified and printed with the service's control bytes made
# visible, the trace on standard error with -v, a clear failure when no
# service listens, and a setting the library refuses named with its rule
# (exit status 2, never an abort).
# Usage: run_example.sh EXAMPLE DEVSERVER
set -uo pipefail
here=$(dirname "$0")
# shellcheck source=../capi/devserver.sh
source "$here/../capi/devserver.sh"
example=$1 devserver=$2

work=$(mktemp -d)
trap 'devserver_stop; rm -rf "$work"' EXIT
# An announcement that tries to colour the terminal.
announcement=$'维护通知\e[31m'
devserver_start_capi "$devserver" "$work" --latest-version 1001 --announcement "$announcement" || exit 1
url=$devserver_url
arguments=("$work/public.pem" "$(cat "$work/app_key")" "$devserver_version_code" "$devserver_announcement_code"
  "${devserver_ca[@]}")

failures=0
fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

"$example" -v "$url" "${arguments[@]}" >"$work/out" 2>"$work/err"
status=$?
[ "$status" -eq 0 ] || fail "verified run: exit status $status: $(cat "$work/err")"
grep -qx 'latest version: 1001' "$work/out" || fail "no latest version: $(cat "$work/out")"
grep -qx 'an update is available' "$work/out" || fail "1000 is below 1001"
grep -qxF 'announcement: 维护通知\x1b[31m' "$work/out" || fail "the announcement, made safe: $(cat "$work/out")"
if grep -q $'\e' "$work/out" "$work/err"; then fail "an escape byte reached the terminal"; fi
grep -q '^trace: version check: GET ' "$work/err" || fail "no trace with -v: $(cat "$work/err")"
grep -q '^trace: announcement: Verified$' "$work/err" || fail "no traced outcome"

"$example" "$url" "${arguments[@]}" >"$work/out" 2>"$work/err" || fail "run without -v"
[ ! -s "$work/err" ] || fail "without -v, standard error holds: $(cat "$work/err")"

"$example" http://127.0.0.1:1 "${arguments[@]}" >"$work/out" 2>"$work/err"
status=$?
[ "$status" -eq 1 ] || fail "no service: exit status $status"
grep -q '^version check: RequestFailed: connection refused' "$work/err" || fail "no service: $(cat "$work/err")"

# A refused setting: its name as the interface spells it (C or C++), then
# the rule; nothing else on standard error, nothing on standard output.
refused() {  # WHY C_NAME CXX_NAME RULE URL PUBLIC_KEY_FILE APP_KEY
  local why=$1 c_name=$2 cxx_name=$3 rule=$4 status
  shift 4
  "$example" "$@" "$devserver_version_code" "$devserver_announcement_code" >"$work/out" 2>"$work/err"
  status=$?
  [ "$status" -eq 2 ] || fail "$why: exit status $status, not 2: $(cat "$work/err")"
  grep -qxE "settings refused: ($c_name|$cxx_name): $rule" "$work/err" && [ "$(wc -l <"$work/err")" -eq 1 ] ||
    fail "$why: standard error holds: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "$why: standard output holds: $(cat "$work/out")"
}
refused "app key of 4 characters" app_key appKey \
  'must be 32 lowercase hexadecimal characters; it has 4 characters' "$url" "$work/public.pem" 0123
refused "base URL with a path" base_url baseUrl '"https://127\.0\.0\.1/api" has a path, .*' \
  https://127.0.0.1/api "$work/public.pem" "$(cat "$work/app_key")"
refused "a private key as the service key" public_key publicKey '.*; it holds a "PRIVATE KEY" block' \
  "$url" "$work/private.pem" "$(cat "$work/app_key")"

[ "$failures" -eq 0 ] && echo "$(basename "$example"): verified, made safe, traced, failing clearly, settings refused by name"
exit $((failures > 0))
