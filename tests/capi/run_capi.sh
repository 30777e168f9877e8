#!/usr/bin/env bash
# Runs the C test program against the development service.
# Usage: run_capi.sh check|soak CAPI_TEST DEVSERVER [CALLS]
# Environment: CAPI_TLS_CERT, CAPI_TLS_KEY and CAPI_CA serve and trust https
# (else plain http); CAPI_RUNNER prefixes the program (valgrind ...).
set -uo pipefail
here=$(dirname "$0")
# shellcheck source=devserver.sh
source "$here/devserver.sh"
mode=$1 program=$2 devserver=$3 calls=${4:-10000}
read -r -a runner <<<"${CAPI_RUNNER:-}"

work=$(mktemp -d)
trap 'devserver_stop; rm -rf "$work"' EXIT

announcement=$'C 接口测试公告\n第二行'
# A program run under valgrind is slow enough to outlast the service's usual
# 5 s of patience with a silent connection.
patience=()
[ -n "${CAPI_RUNNER:-}" ] && patience=(--read-timeout 120)
devserver_start_capi "$devserver" "$work" --latest-version 99999 --announcement "$announcement" "${patience[@]}" ||
  exit 1
url=$devserver_url

codes=("$(cat "$work/app_key")" "$devserver_version_code" "$devserver_announcement_code")
case "$mode" in
  check) "${runner[@]}" "$program" check "$url" "$work/public.pem" "${codes[@]}" 99999 "$announcement" "${devserver_ca[@]}" ;;
  soak) "${runner[@]}" "$program" soak "$url" "$work/public.pem" "${codes[@]}" "$calls" ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
