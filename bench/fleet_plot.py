#!/usr/bin/env python3
"""Judges the fleet simulation's runs against the targets, prints one
Markdown table (a row per scenario, each target met or MISSED) and draws one
plot per scenario: the request rate over time, the policy as built beside the
same run with jitter off.

    fleet_plot.py RESULTS_DIR PLOT_DIR

RESULTS_DIR holds the file scenarios (one name a line, in the table's
order) and NAME.on.txt, NAME.on.csv, NAME.off.txt and NAME.off.csv for each,
as scripts/fleet-sim.sh writes them (appcheck-fleet-sim's output and --csv);
PLOT_DIR gets NAME.png.
"""
import csv
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PEAK_LIMIT = 1.5        # after recovery, x the steady rate
VERIFY_FACTOR = 1.5     # x the time the service's capacity needs
LAST_LIMIT_S = 600      # the last client verified within this of recovery
STORM_LIMIT = 1.0       # mean rate while down or browning out, x steady
# Without jitter the runs draw no random numbers but the phases: a difference
# within these is noise, not "worse".
SAME_SHARE = 0.02
SAME_SECONDS = 10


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
    """Each target's verdict for one scenario: (text, met) or None when it
    does not apply."""
    verdicts = {}
    peak = float(on["peak_ratio"])
    verdicts["peak"] = (f"{peak:.2f}", peak <= PEAK_LIMIT)
    bound = VERIFY_FACTOR * float(on["capacity_needs_s"])
    p999, last = seconds(on["verified_999_s"]), seconds(on["verified_all_s"])
    verdicts["verified"] = (f"{shown(p999)} (≤ {bound:.0f} s), last {shown(last)}",
                            p999 <= bound and last <= LAST_LIMIT_S)
    if "storm_rate_ratio" in on:
        rate = float(on["storm_rate_ratio"])
        verdicts["storm"] = (f"{rate:.2f} (peak bin {float(on['storm_peak_ratio']):.2f})", rate <= STORM_LIMIT)
    if "clock_off_min_gap_ms" in on:
        gap, least = int(on["clock_off_min_gap_ms"]), int(on["backoff_shortest_ms"])
        verdicts["clock"] = (f"{gap / 1000:.0f} s (≥ {least / 1000:.0f} s)", gap >= least)
    worse = []
    if peak > float(off["peak_ratio"]) * (1 + SAME_SHARE):
        worse.append("peak")
    for key, name in (("verified_999_s", "99.9%"), ("verified_all_s", "last")):
        if seconds(on[key]) > seconds(off[key]) + SAME_SECONDS:
            worse.append(name)
    if int(on["refused"]) > int(off["refused"]) * (1 + SAME_SHARE):
        worse.append("refusals")
    off_text = (f"{float(off['peak_ratio']):.2f}, {shown(seconds(off['verified_999_s']))}, "
                f"last {shown(seconds(off['verified_all_s']))}, {int(off['refused']):,} refused")
    verdicts["jitter"] = (off_text + ("" if not worse else " (worse as built: " + ", ".join(worse) + ")"), not worse)
    return verdicts


def mark(verdict):
    if verdict is None:
        return "—"
    text, met = verdict
    return f"{text} {'met' if met else '**MISSED**'}"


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
                 f"{int(on['interval_s']) // 60} min, capacity {capacity:.0f}/s", fontsize=11)
    fig.tight_layout()
    fig.savefig(out, dpi=80)
    plt.close(fig)


def main():
    results, plots = sys.argv[1], sys.argv[2]
    with open(os.path.join(results, "scenarios"), encoding="utf-8") as text:
        names = [line.strip() for line in text if line.strip()]
    os.makedirs(plots, exist_ok=True)
    print("| scenario | peak / steady after recovery | 99.9% verified (bound), last | rate while down / steady "
          "| clock-off client's shortest gap | refused | without jitter: peak, 99.9%, last, refused |")
    print("|---|---|---|---|---|---|---|")
    missed = 0
    for name in names:
        on = figures(os.path.join(results, name + ".on.txt"))
        off = figures(os.path.join(results, name + ".off.txt"))
        verdicts = judge(on, off)
        missed += sum(1 for v in verdicts.values() if v is not None and not v[1])
        print(f"| {on['title']} (`{name}`) | {mark(verdicts['peak'])} | {mark(verdicts['verified'])} "
              f"| {mark(verdicts.get('storm'))} | {mark(verdicts.get('clock'))} | {int(on['refused']):,} "
              f"| {mark(verdicts['jitter'])} |")
        plot(name, on, off, series(os.path.join(results, name + ".on.csv")),
             series(os.path.join(results, name + ".off.csv")), os.path.join(plots, name + ".png"))
    print()
    print(f"targets missed: {missed}")


if __name__ == "__main__":
    main()
