#!/usr/bin/env bash
# The main job: build, start the development service on loopback, run the
# client against it once, stop the service.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/base-url.sh
source "$root/scripts/lib/base-url.sh"
build=${APPCHECK_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh" run
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DAPPCHECK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target appcheck appcheck-devserver >/dev/null

ready=$(mktemp)
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$ready"' EXIT
base_url=$(base_url_from_cache "$build")
base_url_parse "$base_url" || { echo "cannot read the base URL '$base_url'" >&2; exit 1; }
# The service's defaults follow the build's base URL: its address, and for
# https the development certificate that the build trusts. The service logs
# one line per request; keep them apart from the client's console lines.
"$build/appcheck-devserver" --port "$base_url_port" --ready-file "$ready" 2>"$build/devserver.log" &
server=$!
for _ in $(seq 100); do
  [ -s "$ready" ] && break
  kill -0 "$server" 2>/dev/null || { echo "the development service did not start:" >&2; cat "$build/devserver.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$ready" ] || { echo "the development service is not ready after 10 s" >&2; exit 1; }

"$build/appcheck" </dev/null
