#!/usr/bin/env bash
# Runs the whole appcheck executable once under valgrind's memcheck against the
# development service: no leak and no memory error.
#
#   scripts/valgrind-run.sh                          builds build/ (or
#                                                    $APPCHECK_BUILD_DIR) first
#                                                    and uses the built-in port
#   scripts/valgrind-run.sh APPCHECK-E2E DEVSERVER BASE_URL_PARTS
#                                                    the CTest: the service on
#                                                    a free port, the client
#                                                    told it through
#                                                    APPCHECK_TEST_BASE_URL;
#                                                    the service's defaults
#                                                    give TLS for https;
#                                                    BASE_URL_PARTS is the
#                                                    build's base-url.env
#
# Exit status: 0 clean, 99 memcheck found something, anything else a failure
# to set up or a run that did not end with both queries verified.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/base-url.sh
source "$root/scripts/lib/base-url.sh"

if [ $# -eq 3 ]; then
  appcheck=$1 devserver=$2
  base_url_load "$3" || exit 2
  port=0
elif [ $# -eq 0 ]; then
  build=${APPCHECK_BUILD_DIR:-$root/build}
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPPCHECK_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" -j"$(nproc)" --target appcheck appcheck-devserver >/dev/null
  appcheck=$build/appcheck devserver=$build/appcheck-devserver
  base_url_load "$build/base-url.env" || exit 2
  port=$base_url_port
else
  echo "usage: $0 [APPCHECK-E2E DEVSERVER BASE_URL_PARTS]" >&2
  exit 2
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 2; }

work=$(mktemp -d)
server=
stop_server() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

# Under memcheck the client's handshake alone can take longer than the
# service's usual 5 s of patience.
"$devserver" --port "$port" --ready-file "$work/ready" --read-timeout 120 2>"$work/server.log" &
server=$!
if ! bound=$(wait_for_ready_file "$server" "$work/ready" "$work/server.log"); then
  grep -q "in use" "$work/server.log" && port_in_use_message "$port"
  exit 1
fi
if [ "$port" = 0 ]; then
  APPCHECK_TEST_BASE_URL=$(base_url_with_port "$bound")
  export APPCHECK_TEST_BASE_URL
fi

status=0
timeout 120 valgrind --leak-check=full --error-exitcode=99 --errors-for-leak-kinds=definite,indirect \
  --log-file="$work/memcheck.log" "$appcheck" </dev/null >"$work/console" 2>"$work/stderr" || status=$?
stop_server

cat "$work/console"
echo "-- memcheck"
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|All heap blocks' \
  "$work/memcheck.log" | sed 's/^==[0-9]*== *//'
if [ "$status" -ne 0 ]; then
  echo "appcheck under memcheck exited with status $status:" >&2
  cat "$work/memcheck.log" "$work/stderr" >&2
  exit "$status"
fi
# A run that never reached the service proves little: both queries must
# have passed their checks.
if [ "$(grep -c '^时间戳验证通过$' "$work/console")" -ne 2 ]; then
  echo "the run did not verify both answers against the development service" >&2
  cat "$work/stderr" >&2
  exit 1
fi
echo "memcheck: no error, no leak"
