#!/usr/bin/env python3
"""Prints the table of ratios from one run of scripts/bench.sh.

Usage: report.py RESULTS-DIR
Reads the Google Benchmark JSON files, the strace -c summaries, the output of
openssl speed, the hyperfine JSON and the peak-RSS samples that bench.sh left
in RESULTS-DIR, prints the table and writes it to RESULTS-DIR/table.md too.
Every figure is a median over repetitions; only ratios are compared.
"""
import json
import re
import statistics
import sys
from pathlib import Path

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def medians(path, clock):
    """run_name -> median time in seconds on the given clock."""
    found = {}
    for entry in json.loads(Path(path).read_text())["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        name = entry["run_name"].removesuffix("/real_time")
        found[name] = entry[clock] * UNIT_SECONDS[entry["time_unit"]]
    return found


def syscall_total(path):
    for line in Path(path).read_text().splitlines():
        fields = line.split()
        if fields and fields[-1] == "total":
            return int(fields[3])
    raise ValueError(f"no total line in {path}")


def syscall_counts(path):
    counts = {}
    for line in Path(path).read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and re.fullmatch(r"[0-9.]+", fields[0]) and fields[-1] != "total":
            counts[fields[-1]] = int(fields[3])
    return counts


def per_exchange(results, client, body, n):
    small = results / f"strace-{client}-{body}-{n}.txt"
    large = results / f"strace-{client}-{body}-{2 * n}.txt"
    total = (syscall_total(large) - syscall_total(small)) / n
    a, b = syscall_counts(small), syscall_counts(large)
    detail = {name: (b.get(name, 0) - a.get(name, 0)) / n for name in set(a) | set(b)}
    detail = {name: value for name, value in detail.items() if value >= 0.05}
    return total, detail


def main():
    results = Path(sys.argv[1])
    settings = json.loads((results / "settings.json").read_text())
    n = settings["syscall_exchanges"]
    rows = []  # (measure, ours, reference, ratio text, target text, met)

    def row(measure, ours, reference, ratio, target, met=None):
        verdict = "-" if met is None else ("met" if met else "MISSED")
        rows.append((measure, ours, reference, ratio, target, verdict))

    def fmt_time(seconds):
        if seconds >= 1e-3:
            return f"{seconds * 1e3:.2f} ms"
        return f"{seconds * 1e6:.1f} us"

    if settings.get("whole_run_only"):
        deployment_rows(results, settings, row, fmt_time)
        print_table(results, rows)
        return

    exchange = medians(results / "exchange.json", "real_time")
    for body, label, kind in [("length-1k", "1 KiB Content-Length", "latency"),
                              ("chunked-1k", "1 KiB chunked", "latency"),
                              ("length-8m", "8 MiB Content-Length", "throughput"),
                              ("chunked-8m", "8 MiB chunked", "throughput")]:
        ours, curl = exchange[f"exchange/appcheck/{body}"], exchange[f"exchange/libcurl/{body}"]
        ratio = ours / curl
        row(f"{kind}: {label} (time vs libcurl)", fmt_time(ours), fmt_time(curl), f"{ratio:.2f}", "<= 1.00",
            ratio <= 1.0)

    for body in ["length-1k", "chunked-1k"]:
        ours, detail = per_exchange(results, "appcheck", body, n)
        curl, _ = per_exchange(results, "libcurl", body, n)
        shown = ", ".join(f"{name} {value:g}" for name, value in sorted(detail.items(), key=lambda kv: -kv[1]))
        row(f"system calls per exchange, {body} ({shown})", f"{ours:g}", f"{curl:g} (libcurl)",
            f"{ours / curl:.2f}", "<= 12 calls", ours <= 12)

    md5 = medians(results / "md5.json", "cpu_time")
    for size, required in [(64, None), (16384, 0.9)]:
        ours, openssl = md5[f"md5/appcheck/{size}"], md5[f"md5/openssl/{size}"]
        ratio = openssl / ours  # throughput ours / throughput OpenSSL
        target = f">= {required:.2f}" if required else "-"
        row(f"MD5 throughput, {size} B (vs EVP_Digest MD5)", f"{size / ours / 1e6:.0f} MB/s",
            f"{size / openssl / 1e6:.0f} MB/s", f"{ratio:.2f}", target, ratio >= required if required else None)

    crypto = medians(results / "crypto.json", "cpu_time")
    speed = (results / "openssl-speed.txt").read_text()
    match = re.search(r"^rsa\s+1024 bits\s+\S+\s+\S+\s+\S+\s+([0-9.]+)\s*$", speed, re.MULTILINE)
    bare_speed = 1.0 / float(match.group(1))
    bare_ours = crypto["rsa/bare_evp_encrypt"]
    row("bare public-key op: in-process EVP_PKEY_encrypt vs openssl speed verify", fmt_time(bare_ours),
        fmt_time(bare_speed), f"{bare_ours / bare_speed:.2f}", "-")
    sign = crypto["service/signParams"]
    row("signParams (3 encryptions + MD5), in bare public-key ops", fmt_time(sign), fmt_time(bare_speed),
        f"{sign / bare_speed:.1f}", "-")
    opening = crypto["service/decrypt_2_blocks"]
    row("decrypt of a 2-block answer, in bare public-key ops", fmt_time(opening), fmt_time(bare_speed),
        f"{opening / bare_speed:.1f}", "-")
    query = crypto["service/query_crypto"]
    row("crypto of one query (sign + 3 opens), in bare public-key ops", fmt_time(query), fmt_time(bare_speed),
        f"{query / bare_speed:.1f}", "-")
    every, once = crypto["rsa/rsaPublicEncrypt"], crypto["rsa/RsaPublicKey_encrypt"]
    row("rsaPublicEncrypt (key kept for the process) vs protocol::encryptValue", fmt_time(every), fmt_time(once),
        f"{every / once:.1f}", "-")
    parse = crypto["rsa/parse_pem_key"]
    row("parsing the PEM key once (typed DER decoder), in encryptions", fmt_time(parse), fmt_time(once),
        f"{parse / once:.1f}", "-")

    whole = {r["command"]: r for r in json.loads((results / "whole-run.json").read_text())["results"]}
    ours_run, curl_run = whole[settings["appcheck_command"]], whole[settings["curl_command"]]
    ratio = ours_run["median"] / curl_run["median"]
    row("whole run: appcheck </dev/null vs curl -s (2 URLs, one process), wall", fmt_time(ours_run["median"]),
        fmt_time(curl_run["median"]), f"{ratio:.2f}", "<= 0.75", ratio <= 0.75)
    # hyperfine's user and system means: the CPU time of the whole process.
    cpu_ours = ours_run["user"] + ours_run["system"]
    cpu_curl = curl_run["user"] + curl_run["system"]
    row("whole run: CPU time (user + system, means)", fmt_time(cpu_ours), fmt_time(cpu_curl),
        f"{cpu_ours / cpu_curl:.2f}", "<= 0.75", cpu_ours / cpu_curl <= 0.75)
    rss_ours = statistics.median(int(x) for x in (results / "rss-appcheck.txt").read_text().split())
    rss_curl = statistics.median(int(x) for x in (results / "rss-curl.txt").read_text().split())
    row("whole run: peak resident memory (vs curl)", f"{rss_ours / 1024:.2f} MiB", f"{rss_curl / 1024:.2f} MiB",
        f"{rss_ours / rss_curl:.2f}", "<= 10 MiB", rss_ours <= 10 * 1024)

    def connects(path):
        return sum(1 for line in path.read_text().splitlines() if "connect(" in line)
    ours_connects = connects(results / "connects-appcheck.txt")
    curl_connects = connects(results / "connects-curl.txt")
    row("whole run: connections (and TLS handshakes) per run", str(ours_connects), str(curl_connects), "-",
        "1", ours_connects == 1)

    if "deploy_https" in settings:
        deployment_rows(results, settings, row, fmt_time)
    print_table(results, rows)


def print_table(results, rows):
    header = ("measure", "appcheck", "reference", "ratio", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(header, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in rows]
    text = "\n".join(lines)
    print(text)
    (results / "table.md").write_text(text + "\n")
    missed = sum(1 for r in rows if r[-1] == "MISSED")
    targets = sum(1 for r in rows if r[-1] != "-")
    print(f"\ntargets met: {targets - missed} of {targets} "
          f"(medians; exchanges and the whole run in wall time, MD5 and RSA in CPU time)")


def deployment_rows(results, settings, row, fmt_time):
    """The deployment variants: platform store, static program, plain http,
    and the kept client (scripts/bench.sh, sections 7 and 8)."""
    runs = {}
    for group in ("https", "plain"):
        path = results / f"deploy-{group}.json"
        names = settings[f"deploy_{group}"].split()
        if path.exists():
            for name, result in zip(names, json.loads(path.read_text())["results"]):
                runs[name] = result

    def cpu(name):
        return runs[name]["user"] + runs[name]["system"]

    def instructions(name):
        path = results / f"callgrind-{name}.txt"
        found = re.findall(r"Collected : (\d+)", path.read_text()) if path.exists() else []
        return int(found[-1]) if found else None

    def rss(name):
        return statistics.median(int(x) for x in (results / f"rss-{name}.txt").read_text().split())

    def connects(name):
        return sum(1 for line in (results / f"connects-{name}.txt").read_text().splitlines() if "connect(" in line)

    def mi(count):
        return f"{count / 1e6:.1f} M instr"

    # The floor: a bare OpenSSL client making the same handshake and the same
    # two GETs, and nothing else (bench/bare_client.cpp), linked alike.
    for name, bare, label in (("static_https", "bare_static", "https, static program"),
                              ("dynamic_https", "bare_dynamic", "https, default (shared) build")):
        ours, floor = instructions(name), instructions(bare)
        if ours and floor:
            row(f"{label} vs a bare OpenSSL client (same handshake, same two GETs): instructions", mi(ours),
                mi(floor), f"{ours / floor:.3f}", "<= 1.1", ours / floor <= 1.1)

    embedded, store = instructions("dynamic_https"), instructions("store_lazy")
    curl_store = instructions("curl_store")
    if embedded and store:
        row("platform store (hashed directory, lazy) vs embedded CA, same build: instructions", mi(store),
            mi(embedded), f"{store / embedded:.2f}", "<= 1.2", store / embedded <= 1.2)
    if store and curl_store:
        row("platform store vs curl's default store (bundle + directory): instructions", mi(store),
            mi(curl_store), f"{store / curl_store:.3f}", "< 0.1", store / curl_store < 0.1)
        row("platform store vs curl's default store: CPU time", fmt_time(cpu("store_lazy")),
            fmt_time(cpu("curl_store")), f"{cpu('store_lazy') / cpu('curl_store'):.2f}", "-")
    static_embedded, static_store = instructions("static_https"), instructions("static_store")
    if static_embedded and static_store:
        row("platform store vs embedded CA, static program: instructions", mi(static_store), mi(static_embedded),
            f"{static_store / static_embedded:.2f}", "<= 1.2", static_store / static_embedded <= 1.2)
    if static_store and curl_store:
        row("platform store, static program vs curl's default store: instructions", mi(static_store),
            mi(curl_store), f"{static_store / curl_store:.3f}", "< 0.1", static_store / curl_store < 0.1)
    named = instructions("store_named_bundle")
    if named and embedded:
        row("platform store with SSL_CERT_FILE naming a bundle (indexed by name): instructions", mi(named),
            mi(embedded), f"{named / embedded:.2f}", "-")

    for name, label, cpu_target in (("static_https", "https, static program", 0.5),
                                     ("dynamic_https", "https, default (shared) build", None),
                                     ("static_plain", "plain http, static program", 0.75),
                                     ("dynamic_plain", "plain http, default (shared) build", None)):
        if name not in runs:
            continue
        reference = "curl_plain" if name.endswith("plain") else "curl_cacert"
        ratio = cpu(name) / cpu(reference)
        target = f"<= {cpu_target}" if cpu_target else "-"
        row(f"{label} vs curl: CPU time (user + system)", fmt_time(cpu(name)), fmt_time(cpu(reference)),
            f"{ratio:.2f}", target, ratio <= cpu_target if cpu_target else None)
        row(f"{label} vs curl: wall time", fmt_time(runs[name]["median"]), fmt_time(runs[reference]["median"]),
            f"{runs[name]['median'] / runs[reference]['median']:.2f}", "-")
        ours_i, curl_i = instructions(name), instructions(reference)
        if ours_i and curl_i:
            row(f"{label} vs curl: instructions", mi(ours_i), mi(curl_i), f"{ours_i / curl_i:.2f}", "-")
        ours_rss, curl_rss = rss(name), rss(reference)
        row(f"{label} vs curl: peak RSS", f"{ours_rss / 1024:.2f} MiB", f"{curl_rss / 1024:.2f} MiB",
            f"{ours_rss / curl_rss:.2f}", "<= 8 MiB" if cpu_target else "-",
            ours_rss <= 8 * 1024 if cpu_target else None)
        row(f"{label}: connections per run", str(connects(name)), str(connects(reference)), "-",
            "1" if cpu_target else "-", connects(name) == 1 if cpu_target else None)

    for mode, label in (("kept", "kept connection"), ("fresh", "fresh connection each call")):
        path = results / f"kept-client-{mode}.json"
        if not path.exists() or not path.read_text().strip():
            continue
        kept = json.loads(path.read_text())
        per_call = kept["cpu_ms_per_call"]
        row(f"kept client, {label}: CPU per call ({kept['calls']} calls, {kept['failed']} failed)",
            f"{per_call:.3f} ms", "-", "-", "<= 0.25 ms" if mode == "kept" else "-",
            per_call <= 0.25 if mode == "kept" else None)
        fixed = kept["allocations_min"] == kept["allocations_max"]
        row(f"kept client, {label}: allocations per call (min / median / max)",
            f"{kept['allocations_min']} / {kept['allocations_median']} / {kept['allocations_max']}", "-", "-",
            "fixed" if mode == "kept" else "-", fixed if mode == "kept" else None)


if __name__ == "__main__":
    main()
