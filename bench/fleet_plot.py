#!/usr/bin/env python3
"""Judges the fleet simulation's runs against the targets, prints one
Markdown table (a row per scenario, with or without the scheduling aid; a
column per app interval; each cell its figures and every target met or
MISSED) and draws, for the 5-minute and 12-hour columns, one plot per row:
the request rate over time, the policy as built beside the same run with
jitter off.

    fleet_plot.py RESULTS_DIR PLOT_DIR

RESULTS_DIR holds the files rows ("NAME AID" a line, in the table's order)
and intervals (seconds, or "mix"), and NAME.INTERVAL.aid-AID.JITTER.txt and
.csv for each, as scripts/fleet-sim.sh writes them (appcheck-fleet-sim's
output and --csv); PLOT_DIR gets NAME[-aid]-5min.png and NAME[-aid]-12h.png.
"""
import csv
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PEAK_LIMIT = 1.5        # after recovery, x the steady rate
VERIFY_FACTOR = 1.5     # x the time the service's capacity needs, or one interval if longer
LAST_LIMIT_S = 600      # the last client verified within this of recovery, or two intervals if longer
STORM_LIMIT = 1.0       # mean rate while down or browning out, x steady
# A run without jitter meets the same world (starts, clocks, latencies), so
# its figures differ from the run with jitter by what the policy's draws do
# and by sampling noise: a difference within these is noise, not "worse".
# The peak is the fullest of many bins (thousands, after a 12-hour app's
# three intervals), each a count with Poisson noise: two runs' peaks differ
# by up to about three of a bin's standard deviations by chance (seeds 1 to
# 4 of the mixed fleet with the aid: 1.11 to 1.19 x steady with jitter,
# 1.12 to 1.14 without, at 20,000 clients).
SAME_SHARE = 0.02
SAME_SECONDS = 10
PEAK_NOISE_SIGMAS = 3


def figures(path):
    values = {}
    with open(path, encoding="utf-8") as text:
        for line in text:
            line = line.rstrip("\n")
            if line.startswith("title="):
                values["title"] = line[len("title="):]
                continue
            for pair in line.split():
                if "=" in pair:
                    key, value = pair.split("=", 1)
                    values[key] = value
    return values


def series(path):
    with open(path, encoding="utf-8") as text:
        rows = list(csv.DictReader(text))
    minutes = [float(r["time_s"]) / 60 for r in rows]
    return minutes, [float(r["requests_per_s"]) for r in rows], [float(r["refused_per_s"]) for r in rows]


def seconds(value):
    return math.inf if value == "never" else float(value)


def shown(value):
    return "never" if math.isinf(value) else f"{value:.0f} s"


def judge(on, off):
    """Each target's verdict for one run: (text, met) or None when it does
    not apply."""
    verdicts = {}
    interval = float(on["longest_interval_s"])
    peak = float(on["peak_ratio"])
    verdicts["peak"] = (f"peak {peak:.2f}", peak <= PEAK_LIMIT)
    bound = max(VERIFY_FACTOR * float(on["capacity_needs_s"]), interval)
    last_bound = max(LAST_LIMIT_S, 2 * interval)
    p999, last = seconds(on["verified_999_s"]), seconds(on["verified_all_s"])
    verdicts["verified"] = (f"99.9% {shown(p999)} (≤ {bound:.0f} s), last {shown(last)}",
                            p999 <= bound and last <= last_bound)
    if "storm_rate_ratio" in on and on.get("storm") != "launch":
        rate = float(on["storm_rate_ratio"])
        verdicts["storm"] = (f"down {rate:.2f}", rate <= STORM_LIMIT)
    if "clock_off_min_gap_ms" in on:
        gap, least = int(on["clock_off_min_gap_ms"]), int(on["backoff_shortest_ms"])
        verdicts["clock"] = (f"clock-off gap {gap / 1000:.0f} s (≥ {least / 1000:.0f} s)", gap >= least)
    worse = []
    steady_per_bin = float(on["steady_rate_per_s"]) * float(on["bin_s"])
    peak_noise = max(SAME_SHARE, PEAK_NOISE_SIGMAS / math.sqrt(max(steady_per_bin, 1)))
    if peak > float(off["peak_ratio"]) * (1 + peak_noise):
        worse.append("peak")
    for key, name in (("verified_999_s", "99.9%"), ("verified_all_s", "last")):
        if seconds(on[key]) > seconds(off[key]) + max(SAME_SECONDS, 0.02 * interval):
            worse.append(name)
    if int(on["refused"]) > int(off["refused"]) * (1 + SAME_SHARE):
        worse.append("refusals")
    verdicts["jitter"] = ("vs no jitter: " + ("no worse" if not worse else "worse " + "/".join(worse)), not worse)
    return verdicts


def cell(verdicts, lockstep):
    """One table cell: the figures, then MISSED for each target missed."""
    parts, missed = [], []
    for key in ("peak", "verified", "storm", "clock", "jitter"):
        verdict = verdicts.get(key)
        if verdict is None:
            continue
        text, met = verdict
        parts.append(text)
        if not met:
            missed.append(key)
    if not missed:
        return "met: " + "; ".join(parts), 0
    label = "the app's lockstep" if lockstep else "**MISSED**"
    return f"{label} ({', '.join(missed)}): " + "; ".join(parts), 0 if lockstep else len(missed)


def plot(name, on, off, data_on, data_off, out):
    fig, axes = plt.subplots(1, 2, figsize=(13, 4.6), sharey=True)
    steady = float(on["steady_rate_per_s"])
    capacity = float(on["capacity_per_s"])
    storm_at, storm_for = float(on["storm_at_s"]) / 60, float(on["storm_for_s"]) / 60
    storm = on["storm"]
    for axis, values, (minutes, requests, refused), title in (
            (axes[0], on, data_on, "policy as built"), (axes[1], off, data_off, "jitter off")):
        label = {"down": "service down", "brownout": "brownout", "launch": "launch"}[storm]
        axis.axvspan(storm_at, storm_at + storm_for, color="0.88", label=label)
        axis.plot(minutes, requests, color="tab:blue", linewidth=1.0, label="requests / s")
        axis.plot(minutes, refused, color="tab:red", linewidth=0.8, label="refused / s")
        axis.axhline(capacity, color="tab:orange", linestyle="--", linewidth=1, label="capacity")
        axis.axhline(PEAK_LIMIT * steady, color="0.4", linestyle=":", linewidth=1, label="1.5 x steady")
        axis.axhline(steady, color="0.6", linestyle="-.", linewidth=0.8, label="steady")
        axis.set_title(f"{title}: peak {float(values['peak_ratio']):.2f} x steady, "
                       f"99.9% verified {shown(seconds(values['verified_999_s']))}", fontsize=10)
        axis.set_xlabel("simulated minutes")
        axis.grid(alpha=0.3)
    axes[0].set_ylabel(f"requests per second ({on['bin_s']} s bins)")
    axes[0].set_ylim(0, max(3 * steady, capacity * 1.15))
    axes[0].legend(loc="upper right", fontsize=7)
    fig.suptitle(f"{on['title']}: {int(on['clients']):,} clients, check-in every "
                 f"{int(on['interval_s']) // 60} min, scheduling aid {on['aid']}, capacity {capacity:.1f}/s",
                 fontsize=11)
    fig.tight_layout()
    fig.savefig(out, dpi=80)
    plt.close(fig)


LABELS = {"120": "2 min", "300": "5 min", "1800": "30 min", "43200": "12 h", "mix": "mixed"}
PLOTTED = {"300": "5min", "43200": "12h"}


def main():
    results, plots = sys.argv[1], sys.argv[2]
    with open(os.path.join(results, "rows"), encoding="utf-8") as text:
        rows = [line.split() for line in text if line.strip()]
    with open(os.path.join(results, "intervals"), encoding="utf-8") as text:
        intervals = [line.strip() for line in text if line.strip()]
    os.makedirs(plots, exist_ok=True)
    print("| scenario | " + " | ".join(LABELS.get(i, i) for i in intervals) + " |")
    print("|---|" + "---|" * len(intervals))
    missed = 0
    for name, aid in rows:
        cells, title = [], name
        for interval in intervals:
            base = os.path.join(results, f"{name}.{interval}.aid-{aid}")
            on, off = figures(base + ".on.txt"), figures(base + ".off.txt")
            title = on["title"]
            # After a launch without the aid, apps whose timer is exact keep
            # the phase the service's capacity gave them: the app's lockstep.
            lockstep = aid == "off" and on["storm"] == "launch" and float(on["app_spread"]) == 0
            text, count = cell(judge(on, off), lockstep)
            missed += count
            cells.append(text)
            if interval in PLOTTED:
                plot(name, on, off, series(base + ".on.csv"), series(base + ".off.csv"),
                     os.path.join(plots, f"{name}{'-aid' if aid == 'on' else ''}-{PLOTTED[interval]}.png"))
        label = f"{title} (`{name}`" + (", with the aid)" if aid == "on" else ")")
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()
    print(f"targets missed: {missed}")


if __name__ == "__main__":
    main()
