#!/usr/bin/env bash
# The appcheck program's options: --help, --version, an unknown option, and
# --verbose against the development service; without options standard error
# stays empty. The exchanges use appcheck-e2e (the same program with its base
# URL from APPCHECK_TEST_BASE_URL) against a service on a free port, so a
# service left running on the built-in port changes nothing.
# Usage: program_options_test.sh APPCHECK APPCHECK_E2E DEVSERVER BASE_URL_PARTS APP_KEY
# (BASE_URL_PARTS: the build's base-url.env, the built-in base URL's parts)
# For https the service serves APPCHECK_E2E_TLS_CERT / APPCHECK_E2E_TLS_KEY.
set -uo pipefail
# shellcheck source=../../scripts/lib/base-url.sh
source "$(dirname "$0")/../../scripts/lib/base-url.sh"
# The program reads proxy variables; these runs go straight to the service.
unset https_proxy HTTPS_PROXY http_proxy no_proxy NO_PROXY
appcheck=$1 appcheck_e2e=$2 devserver=$3 app_key=$5
base_url_load "$4" || exit 2
tls=()
if [ "$base_url_scheme" = https ] && [ -n "${APPCHECK_E2E_TLS_CERT:-}" ]; then
  tls=(--tls-cert "$APPCHECK_E2E_TLS_CERT" --tls-key "$APPCHECK_E2E_TLS_KEY")
fi

work=$(mktemp -d)
server=
stop_server() {
  stop_process "$server"
  server=
}
trap 'stop_server; rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# run ARGS...: status in $status, output in $work/out and $work/err
run() {
  timeout 60 "$appcheck" "$@" </dev/null >"$work/out" 2>"$work/err"
  status=$?
}

# run_at URL ARGS...: as run, with the program talking to URL
run_at() {
  local url=$1
  shift
  APPCHECK_TEST_BASE_URL=$url timeout 60 "$appcheck_e2e" "$@" </dev/null >"$work/out" 2>"$work/err"
  status=$?
}

# Nothing secret in a file: not the app key, no key or signature text.
no_secret() {
  local what=$1 file=$2
  if grep -qF "$app_key" "$file"; then fail "$what shows the app key"; fi
  if grep -qE 'PUBLIC KEY|PRIVATE KEY|safe_code=|&s=' "$file"; then fail "$what shows key or request text"; fi
}

for option in --help -h; do
  run "$option"
  [ "$status" -eq 0 ] || fail "$option: status $status"
  grep -q '^Usage: appcheck' "$work/out" || fail "$option: no usage on standard output"
  grep -q -- '--verbose' "$work/out" || fail "$option: --verbose not described"
  [ -s "$work/err" ] && fail "$option: standard error not empty"
done

run --version
[ "$status" -eq 0 ] || fail "--version: status $status"
grep -qE '^appcheck [0-9]+\.[0-9]+\.[0-9]+$' "$work/out" || fail "--version: no program version"
grep -qxF "base URL: $base_url" "$work/out" || fail "--version: no base URL"
grep -qE '^version API code: [0-9A-F]{16}$' "$work/out" || fail "--version: no version code"
grep -qE '^announcement API code: [0-9A-F]{16}$' "$work/out" || fail "--version: no announcement code"
grep -qE '^current version: .+' "$work/out" || fail "--version: no current version"
[ -s "$work/err" ] && fail "--version: standard error not empty"
no_secret --version "$work/out"

for option in --bogus -x verbose $'--\e[2J'; do
  run "$option"
  [ "$status" -eq 2 ] || fail "unknown option $option: status $status, not 2"
  [ -s "$work/out" ] && fail "unknown option $option: standard output not empty"
  grep -q '^Usage: appcheck' "$work/err" || fail "unknown option $option: no usage on standard error"
  grep -q $'\e' "$work/err" && fail "unknown option: its control bytes reached the terminal"
done

# No service (port 1 refuses): the reason reaches standard error only with
# --verbose.
no_service=$(base_url_with_port 1)
run_at "$no_service"
[ "$status" -eq 0 ] && [ ! -s "$work/err" ] || fail "no service, no options: status $status or standard error not empty"
cp "$work/out" "$work/quiet-out"
run_at "$no_service" --verbose
cmp -s "$work/out" "$work/quiet-out" || fail "no service: --verbose changed standard output"
grep -q '^appcheck: version check: RequestFailed: .' "$work/err" || fail "no service: no reason in the trace"

# A service that answers: the same lines on standard output with or without
# --verbose; the trace on standard error tells each exchange and outcome.
"$devserver" --port 0 --ready-file "$work/ready" "${tls[@]}" 2>"$work/server.log" &
server=$!
port=$(wait_for_ready_file "$server" "$work/ready" "$work/server.log") || exit 1
service=$(base_url_with_port "$port")

run_at "$service"
[ "$status" -eq 0 ] || fail "no options: status $status"
[ -s "$work/err" ] && { fail "no options: standard error not empty:"; cat "$work/err"; }
grep -c '^时间戳验证通过$' "$work/out" | grep -qx 2 || fail "no options: both answers not verified"
cp "$work/out" "$work/quiet-out"
for option in --verbose -v; do
  run_at "$service" "$option"
  [ "$status" -eq 0 ] || fail "$option: status $status"
  cmp -s "$work/out" "$work/quiet-out" || { fail "$option: standard output differs:"; diff "$work/quiet-out" "$work/out"; }
  grep -q '^appcheck: version check: GET ' "$work/err" || fail "$option: no version exchange in the trace"
  grep -q '^appcheck: version check: Verified$' "$work/err" || fail "$option: no version outcome"
  grep -q '^appcheck: announcement: Verified$' "$work/err" || fail "$option: no announcement outcome"
  [ "$(wc -l <"$work/err")" -ge 4 ] || fail "$option: the trace is too short"
  no_secret "$option" "$work/err"
done

stop_server
echo "$failures failed"
[ "$failures" -eq 0 ]
