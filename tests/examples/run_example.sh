#!/usr/bin/env bash
# Runs an example program against the development service (https when
# CAPI_TLS_CERT, CAPI_TLS_KEY and CAPI_CA are given, else plain http): both
# answers verified and printed with the service's control bytes made
# visible, the trace on standard error with -v, and a clear failure when no
# service listens.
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

[ "$failures" -eq 0 ] && echo "$(basename "$example"): verified, made safe, traced, and failing clearly"
exit $((failures > 0))
