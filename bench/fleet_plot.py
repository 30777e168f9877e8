#!/usr/bin/env python3
"""Draws the fleet simulation's request rate over time, the policy as built
beside the same run with jitter off, and writes the figures as a Markdown
table.

    fleet_plot.py RESULTS_DIR OUT_PNG

RESULTS_DIR holds built.csv, built.txt, nojitter.csv and nojitter.txt as
scripts/fleet-sim.sh writes them (appcheck-fleet-sim's --csv and output).
"""
import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def figures(path):
    values = {}
    with open(path, encoding="utf-8") as text:
        for line in text:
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


def main():
    results, out = sys.argv[1], sys.argv[2]
    runs = [("built", "policy as built (full jitter)"), ("nojitter", "jitter off")]
    data = {name: (figures(os.path.join(results, name + ".txt")), series(os.path.join(results, name + ".csv")))
            for name, _ in runs}
    first = data["built"][0]
    down_at = float(first.get("down_at_s", 1800)) / 60
    down_for = float(first["down_for_s"]) / 60
    steady = float(first["steady_rate_per_s"])
    capacity = float(first["capacity_per_s"])

    fig, axes = plt.subplots(1, 2, figsize=(13, 4.6), sharey=True)
    for axis, (name, title) in zip(axes, runs):
        values, (minutes, requests, refused) = data[name]
        axis.axvspan(down_at, down_at + down_for, color="0.88", label="service down")
        axis.plot(minutes, requests, color="tab:blue", linewidth=1.0, label="requests / s")
        axis.plot(minutes, refused, color="tab:red", linewidth=0.8, label="refused / s")
        axis.axhline(capacity, color="tab:orange", linestyle="--", linewidth=1, label="capacity")
        axis.axhline(2 * steady, color="0.4", linestyle=":", linewidth=1, label="2 x steady")
        axis.set_title(f"{title}: peak {values['peak_ratio']} x steady, "
                       f"all verified {int(values['all_verified_again_after_s']) / 60:.1f} min after"
                       if values["all_verified_again_after_s"] != "never" else f"{title}: not all verified")
        axis.set_xlabel("simulated minutes")
        axis.grid(alpha=0.3)
    axes[0].set_ylabel(f"requests per second ({first['bin_s']} s bins)")
    axes[0].legend(loc="upper left", fontsize=8)
    fig.suptitle(f"{int(first['clients']):,} clients checking in every {int(first['interval_s']) // 60} min; "
                 f"service down {int(down_for)} min; capacity {capacity:.0f}/s", fontsize=11)
    fig.tight_layout()
    fig.savefig(out, dpi=110)

    print("| run | steady rate | peak after recovery | peak / steady | all verified again after | "
          "refused while down | refused over capacity |")
    print("|---|---|---|---|---|---|---|")
    for name, title in runs:
        v = data[name][0]
        after = v["all_verified_again_after_s"]
        after = f"{int(after) / 60:.1f} min" if after != "never" else "never"
        print(f"| {title} | {float(v['steady_rate_per_s']):.0f}/s | {float(v['peak_rate_after_recovery_per_s']):.0f}/s "
              f"| {v['peak_ratio']} | {after} | {int(v['refused_while_down']):,} | "
              f"{int(v['refused_over_capacity']):,} |")


if __name__ == "__main__":
    main()
