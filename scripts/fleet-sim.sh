#!/usr/bin/env bash
# The fleet simulation: 100,000 clients running the library's pacing policy
# against a service of fixed capacity that is down for 10 minutes, on a
# simulated clock; once with the policy as built and once with jitter off.
# Prints the figures as a table and draws bench/fleet.png. See bench/README.md.
# Usage: scripts/fleet-sim.sh [extra appcheck-fleet-sim options, for both runs]
# Environment: APPCHECK_FLEET_BUILD_DIR (default build-fleet),
#              APPCHECK_FLEET_PLOT (default bench/fleet.png).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${APPCHECK_FLEET_BUILD_DIR:-$root/build-fleet}
plot=${APPCHECK_FLEET_PLOT:-$root/bench/fleet.png}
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
mkdir -p "$results"

# --- the two runs -------------------------------------------------------------
sim=$build/bench/appcheck-fleet-sim
"$sim" --jitter on --csv "$results/built.csv" "$@" | tee "$results/built.txt" >&2
"$sim" --jitter off --csv "$results/nojitter.csv" "$@" | tee "$results/nojitter.txt" >&2
"$python" "$root/bench/fleet_plot.py" "$results" "$plot" | tee "$results/table.md"
echo "plot: $plot" >&2
