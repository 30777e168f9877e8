#!/usr/bin/env bash
# The fleet simulation: 100,000 clients running the library's own decision
# code against a service of fixed capacity, on a simulated clock, in every
# scenario appcheck-fleet-sim names (--list); each once with the policy as
# built and once with jitter off. Prints one table with each target met or
# MISSED and draws bench/fleet/NAME.png for each. See bench/README.md.
# Usage: scripts/fleet-sim.sh [scenario...]   (default: every one)
# Environment: APPCHECK_FLEET_BUILD_DIR (default build-fleet),
#              APPCHECK_FLEET_PLOTS (default bench/fleet).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${APPCHECK_FLEET_BUILD_DIR:-$root/build-fleet}
plots=${APPCHECK_FLEET_PLOTS:-$root/bench/fleet}
results=$build/fleet-results

# --- packages: the build's, and Debian's matplotlib for the plot ------------
"$root/scripts/install-deps.sh" run
if ! dpkg-query -W -f='${Status}' python3-matplotlib 2>/dev/null | grep -q "install ok installed"; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: python3-matplotlib" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends python3-matplotlib >/dev/null
fi
# Debian's interpreter, which has Debian's matplotlib (another python3 may
# come first on PATH).
python=/usr/bin/python3

# --- build --------------------------------------------------------------------
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DAPPCHECK_BUILD_TESTS=OFF \
      -DAPPCHECK_BUILD_DEVSERVER=OFF -DAPPCHECK_BUILD_FLEET_SIM=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target appcheck-fleet-sim >/dev/null
rm -rf "$results"
mkdir -p "$results"

# --- every scenario, as built and without jitter (two at a time) --------------
sim=$build/bench/appcheck-fleet-sim
if [ $# -gt 0 ]; then scenarios=("$@"); else mapfile -t scenarios < <("$sim" --list | cut -f1); fi
printf '%s\n' "${scenarios[@]}" >"$results/scenarios"
for name in "${scenarios[@]}"; do
  for jitter in on off; do
    "$sim" --scenario "$name" --jitter "$jitter" --csv "$results/$name.$jitter.csv" >"$results/$name.$jitter.txt" &
  done
  wait
done
"$python" "$root/bench/fleet_plot.py" "$results" "$plots" | tee "$results/table.md"
