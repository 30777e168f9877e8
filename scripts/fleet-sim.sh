#!/usr/bin/env bash
# The fleet simulation: clients running the library's own decision code
# against a service of fixed capacity, on a simulated clock, in every
# scenario appcheck-fleet-sim names (--list), at app intervals of 2 min,
# 5 min, 30 min, 12 h and a fleet mixing them, and for the scenarios where
# it matters with apps that use the scheduling aid; each once with the
# policy as built and once with jitter off. Prints one table of scenarios x
# intervals with each target met or MISSED, and draws bench/fleet/NAME.png
# for the 5-minute and 12-hour rows. See bench/README.md.
# Usage: scripts/fleet-sim.sh [scenario...]   (default: every one)
# Environment: APPCHECK_FLEET_BUILD_DIR (default build-fleet),
#              APPCHECK_FLEET_PLOTS (default bench/fleet),
#              APPCHECK_FLEET_CLIENTS (default 20000: the table's figures
#              are ratios; 100000 takes about five times as long).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${APPCHECK_FLEET_BUILD_DIR:-$root/build-fleet}
plots=${APPCHECK_FLEET_PLOTS:-$root/bench/fleet}
clients=${APPCHECK_FLEET_CLIENTS:-20000}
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

# --- every row x interval, as built and without jitter (two at a time) --------
sim=$build/bench/appcheck-fleet-sim
if [ $# -gt 0 ]; then scenarios=("$@"); else mapfile -t scenarios < <("$sim" --list | cut -f1); fi
intervals=(120 300 1800 43200 mix)
# Rows: each scenario as apps run it today, and the launch, the app-exact
# timer and the outage again with apps that use the scheduling aid.
rows=()
for name in "${scenarios[@]}"; do
  rows+=("$name off")
  case $name in launch | app-exact | outage) rows+=("$name on") ;; esac
done
printf '%s\n' "${rows[@]}" >"$results/rows"
printf '%s\n' "${intervals[@]}" >"$results/intervals"
for row in "${rows[@]}"; do
  read -r name aid <<<"$row"
  for interval in "${intervals[@]}"; do
    if [ "$interval" = mix ]; then bin=10; else bin=$((interval / 30)); fi
    for jitter in on off; do
      base=$results/$name.$interval.aid-$aid.$jitter
      nice -n 19 "$sim" --scenario "$name" --interval "$interval" --aid "$aid" --jitter "$jitter" \
        --clients "$clients" --bin "$bin" --csv "$base.csv" >"$base.txt" &
    done
    wait
  done
done
"$python" "$root/bench/fleet_plot.py" "$results" "$plots" | tee "$results/table.md"
