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
base_url_load "$build/base-url.env" || exit 1
# The service's defaults follow the build's base URL: its address, and for
# https the development certificate that the build trusts. The service logs
# one line per request; keep them apart from the client's console lines.
# The client embeds its base URL, so the service must take the built-in port.
"$build/appcheck-devserver" --port "$base_url_port" --ready-file "$ready" 2>"$build/devserver.log" &
server=$!
if ! wait_for_ready_file "$server" "$ready" "$build/devserver.log" >/dev/null; then
  grep -q "in use" "$build/devserver.log" && port_in_use_message "$base_url_port"
  exit 1
fi

"$build/appcheck" </dev/null
