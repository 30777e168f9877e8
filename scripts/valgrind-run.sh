#!/usr/bin/env bash
# Runs the whole appcheck executable once under valgrind's memcheck against the
# development service on the built-in port: no leak and no memory error.
#
#   scripts/valgrind-run.sh                          builds build/ (or
#                                                    $APPCHECK_BUILD_DIR) first
#   scripts/valgrind-run.sh APPCHECK DEVSERVER BASE_URL|PORT
#                                                    uses those (the CTest);
#                                                    the service's defaults
#                                                    give TLS for https
#
# Exit status: 0 clean, 99 memcheck found something, anything else a failure
# to set up or a run that did not end with both queries verified.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/base-url.sh
source "$root/scripts/lib/base-url.sh"

if [ $# -eq 3 ]; then
  appcheck=$1 devserver=$2
  port=$(base_url_port_of "$3") || { echo "not a base URL or port: $3" >&2; exit 2; }
elif [ $# -eq 0 ]; then
  build=${APPCHECK_BUILD_DIR:-$root/build}
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPPCHECK_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" -j"$(nproc)" --target appcheck appcheck-devserver >/dev/null
  appcheck=$build/appcheck devserver=$build/appcheck-devserver
  port=$(base_url_port_of "$(base_url_from_cache "$build")") || { echo "cannot read the base URL" >&2; exit 2; }
else
  echo "usage: $0 [APPCHECK DEVSERVER BASE_URL|PORT]" >&2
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

"$devserver" --port "$port" --ready-file "$work/ready" 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do
  [ -s "$work/ready" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/ready" ]; then
  echo "the development service did not become ready on port $port:" >&2
  cat "$work/server.log" >&2
  exit 1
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
