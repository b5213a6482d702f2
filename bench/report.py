#!/usr/bin/env python3
"""Reads every benchmark program's Google Benchmark JSON and bench/goals.txt
and prints one table: for each subject (an "nlapi" or "nlapi_*" variant) its
ratios against its references (the other variants of its family and N, and
the interleaved counters), with the goals beside them. Optionally writes the per-link cost
curves (median time over N links, for N from 250 to 4000) of every family
measured at several such sizes, each variant a curve, as a PNG (gnuplot).

  report.py [--goals FILE] [--plot PNG] [--check] RESULT.json...

--check: exit 1 when a goal is missed or its benchmark did not run."""
import argparse
import fnmatch
import json
import subprocess
import sys
from collections import OrderedDict

SUBJECT = "nlapi"
CURVE_RANGE = (250, 4000)


def parse_name(name):
    parts = [p for p in name.split("/") if p not in ("manual_time", "real_time", "process_time", "iterations")]
    parts = [p for p in parts if not p.startswith(("iterations:", "repeats:"))]
    family = parts[0]
    variant = parts[1] if len(parts) > 1 else ""
    n = "/".join(parts[2:])
    return family, variant, n


def load(paths):
    """Median entries by full name (FAMILY/VARIANT[/N]), in the programs' order."""
    medians = OrderedDict()
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            family, variant, n = parse_name(b.get("run_name", b["name"]))
            key = "/".join(p for p in (family, variant, n) if p)
            # A program run without repetitions has no aggregates: its one run stands.
            if b.get("run_type") == "aggregate" or key not in medians:
                medians[key] = dict(b, family=family, variant=variant, n=n)
    return medians


def seconds(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def reference(medians, b, ref):
    if "/" in ref:
        return medians.get(ref)
    key = "/".join(p for p in (b["family"], ref, b["n"]) if p)
    return medians.get(key)


def metric(medians, b, name):
    """The value of a metric for benchmark b, or None."""
    if "/" in name:
        kind, ref = name.split("/", 1)
        other = reference(medians, b, ref)
        if other is None:
            return None
        if kind not in ("time", "rate"):
            # a counter of both, over REF's
            mine, theirs = b.get(kind), other.get(kind)
            if not isinstance(mine, (int, float)) or not isinstance(theirs, (int, float)) or theirs == 0:
                return None
            return mine / theirs
        ratio = seconds(b) / seconds(other)
        return ratio if kind == "time" else 1.0 / ratio
    value = b.get(name)
    return value if isinstance(value, (int, float)) else None


def read_goals(path):
    goals = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip() if line.lstrip().startswith("#") else line.strip()
            if not line:
                continue
            fields = line.split(None, 3)
            if len(fields) < 3 or fields[2][:2] not in ("<=", ">="):
                sys.exit(f"{path}:{number}: expected BENCHMARK METRIC <=X|>=X [WHY]")
            goals.append({"pattern": fields[0], "metric": fields[1], "op": fields[2][:2],
                          "bound": float(fields[2][2:]), "why": fields[3] if len(fields) > 3 else ""})
    return goals


def fmt(value):
    if value is None:
        return "-"
    if value == int(value) and abs(value) < 1e6:
        return f"{value:.0f}"
    return f"{value:.3f}" if abs(value) < 1000 else f"{value:.4g}"


def is_subject(variant):
    """The library's own variants ("nlapi", "nlapi_netdev", ...); the others are references."""
    return variant == SUBJECT or variant.startswith(SUBJECT + "_")


def siblings(medians, b):
    """The references of b's family and N, in registration order."""
    found = [o for o in medians.values()
             if o["family"] == b["family"] and o["n"] == b["n"] and not is_subject(o["variant"])]
    return sorted(found, key=lambda o: o.get("family_index", 0))


def subjects(medians):
    """The subject entries, family by family in the programs' order, N ascending."""
    order = OrderedDict()
    for key, b in medians.items():
        if is_subject(b["variant"]):
            order.setdefault(b["family"], []).append((key, b))
    for entries in order.values():
        entries.sort(key=lambda kb: ((0, int(kb[1]["n"])) if kb[1]["n"].isdigit() else (1, kb[1]["n"]),
                                     kb[1].get("family_index", 0)))
        yield from entries


# What a benchmark sized by VRFs (a "vrfs" counter) shows besides its goals:
# counter, label, factor.
SCALE_FIGURES = [
    ("time_per_link", "microseconds per link (median)", 1e6),
    ("cpu_per_link", "CPU microseconds per link", 1e6),
    ("neighbours", "neighbour entries of the router", 1.0),
    ("per_vrf", "descriptors per VRF", 1.0),
]


def rows_for(medians, goals):
    """(benchmark, against, value, goal, verdict) rows. The interleaved
    counters ("ratio", "user_ratio") compare the subject with its first
    reference, measured alternately in one loop; a median ratio stands for
    the other references."""
    rows, met, missed = [], 0, 0
    used = set()
    for key, b in subjects(medians):
        refs = siblings(medians, b)
        first = refs[0]["variant"] if refs else "?"
        metrics = OrderedDict()
        if "ratio" in b:
            metrics["ratio"] = f"{first}: time, interleaved"
        if "user_ratio" in b:
            metrics["user_ratio"] = f"{first}: user CPU time, interleaved"
        for counter in b:
            if counter.endswith("_ratio") and counter not in metrics and isinstance(b[counter], (int, float)):
                metrics[counter] = f"{counter} (interleaved)"
        mine = [g["metric"] for g in goals if fnmatch.fnmatchcase(key, g["pattern"])]
        for other in refs:
            ref = other["variant"]
            if f"rate/{ref}" in mine:
                metrics[f"rate/{ref}"] = f"{ref}: calls per second"
            elif "ratio" not in b or ref != first:
                metrics[f"time/{ref}"] = f"{ref}: median time"
        if "allocs_per_call" in b:
            metrics["allocs_per_call"] = "heap allocations per call"
        if "ms_per_call" in b:
            metrics["ms_per_call"] = "milliseconds per call (median; the machine is shared)"
        scaled = {}
        if "vrfs" in b:
            for counter, label, factor in SCALE_FIGURES:
                if counter in b and counter not in mine:
                    metrics[counter] = label
                    scaled[counter] = factor
        for name in mine:
            if name not in metrics:
                kind, _, ref = name.partition("/")
                what = {"rate": "calls per second", "time": "median time"}.get(kind, kind)
                metrics[name] = f"{ref}: {what}" if ref else name
        for name, label in metrics.items():
            value = metric(medians, b, name)
            if name in scaled and value is not None:
                value *= scaled[name]
            goal_texts, verdicts = [], []
            for g in goals:
                if not (fnmatch.fnmatchcase(key, g["pattern"]) and g["metric"] == name):
                    continue
                used.add(id(g))
                ok = value is not None and (value <= g["bound"] if g["op"] == "<=" else value >= g["bound"])
                met += ok
                missed += not ok
                goal_texts.append(f"{g['op']} {fmt(g['bound'])}")
                verdicts.append("met" if ok else "MISSED")
            rows.append((key, label, fmt(value), ", ".join(goal_texts), ", ".join(verdicts)))
    for g in goals:
        if id(g) not in used:
            missed += 1
            rows.append((g["pattern"], g["metric"], "not run", f"{g['op']} {fmt(g['bound'])}", "MISSED"))
    return rows, met, missed


def print_table(rows):
    header = ("benchmark", "against", "ratio", "goal", "")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join(" --- " for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def curves(medians):
    """Per family measured at two sizes or more in range: its variants' (N, us per link) points."""
    families = OrderedDict()
    for b in medians.values():
        # Benchmarks sized by VRFs ("vrfs" counter) count no links in their N.
        if "vrfs" in b:
            continue
        if b["n"].isdigit() and CURVE_RANGE[0] <= int(b["n"]) <= CURVE_RANGE[1]:
            families.setdefault(b["family"], OrderedDict()).setdefault(b["variant"], []).append(
                (int(b["n"]), seconds(b) * 1e6 / int(b["n"])))
    return OrderedDict((family, variants) for family, variants in families.items()
                       if max(len(points) for points in variants.values()) >= 2)


def plot(families, png):
    """One panel per family, a line per variant, both axes logarithmic."""
    script = [f'set terminal pngcairo size {520 * len(families)},420 font "sans,10"', f'set output "{png}"', "set termoption noenhanced",
              f"set multiplot layout 1,{len(families)}", "set logscale xy", "set grid",
              'set xlabel "links"', 'set ylabel "median time per link (us)"', "set key top left",
              f"set xrange [{CURVE_RANGE[0] * 0.8}:{CURVE_RANGE[1] * 1.25}]", "set xtics (250, 500, 1000, 2000, 4000)"]
    for family, variants in families.items():
        script.append(f'set title "{family}"')
        series = []
        for variant, points in sorted(variants.items(), key=lambda vp: vp[0] != SUBJECT):
            data = "\n".join(f"{n} {cost:.6g}" for n, cost in sorted(points))
            series.append((variant, data))
        script.append("plot " + ", ".join(f"'-' using 1:2 with linespoints lw 2 title \"{v}\"" for v, _ in series))
        for _, data in series:
            script.append(data)
            script.append("e")
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--goals")
    parser.add_argument("--plot")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("results", nargs="+")
    args = parser.parse_args()
    medians = load(args.results)
    goals = read_goals(args.goals) if args.goals else []
    rows, met, missed = rows_for(medians, goals)
    print_table(rows)
    print()
    print(f"Goals: {met} met, {missed} missed.")
    if args.plot:
        families = curves(medians)
        if families:
            plot(families, args.plot)
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
