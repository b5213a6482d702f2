#!/usr/bin/env python3
"""Reads Google Benchmark JSON files (benchmarks named Family/variant/N, with
median aggregates) and prints, per family and N, each variant's median and
its ratio to the "nlapi" variant, plus the time per link where counted and
the subject's interleaved ratio to its first reference (counter "ratio", and
"user_ratio" for user CPU time where the program measures it), and whether
the goals below are met."""
import json
import sys
from collections import defaultdict

# The goals: (family, N) -> the most each interleaved ratio may be.
GOALS = {
    ("Ifaddrs", "1000"): {"ratio": 0.75, "user_ratio": 0.5},
    ("Ifaddrs", "4000"): {"ratio": 0.65, "user_ratio": 0.5},
    ("Links", "1000"): {"ratio": 1.0},
    ("Links", "4000"): {"ratio": 1.0},
}

rows = defaultdict(dict)
for path in sys.argv[1:]:
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("aggregate_name", "median") != "median" or b.get("error_occurred"):
                continue
            name = b.get("run_name", b["name"]).split("_median")[0]
            parts = [p for p in name.split("/") if p not in ("manual_time", "real_time", "process_time")]
            if len(parts) < 3:
                continue
            family, variant, n = parts[0], parts[1], "/".join(parts[2:])
            rows[(family, n)][variant] = b

for (family, n), variants in sorted(rows.items(), key=lambda kv: (kv[0][0], int(kv[0][1]) if kv[0][1].isdigit() else 0)):
    subject = variants.get("nlapi")
    print(f"{family} N={n}")
    for variant, b in variants.items():
        per_link = b.get("time_per_link")
        per = f"  {per_link * 1e9:8.1f} ns/link" if per_link else ""
        ratio = f"  nlapi/{variant} = {subject['real_time'] / b['real_time']:.3f}" if subject and variant != "nlapi" else ""
        inter = f"  interleaved ratio {b['ratio']:.3f}" if "ratio" in b else ""
        if "user_ratio" in b:
            inter += f"  user CPU ratio {b['user_ratio']:.3f} ({b['user_us']:.1f} us against {b['libc_user_us']:.1f} us)"
        if "dump_ratio" in b:
            inter += f"  over the bare dumps {b['dump_ratio']:.3f}"
        if "sys_us" in b:
            inter += (f"\n{'':16s}system time per call {b['sys_us']:.0f} us (C library {b['libc_sys_us']:.0f}, bare dumps "
                      f"{b['dumps_sys_us']:.0f}), page faults {b['faults']:.0f} ({b['libc_faults']:.0f}, {b['dumps_faults']:.0f})")
        print(f"  {variant:12s} median {b['real_time']:12.1f} {b['time_unit']}{per}{ratio}{inter}")
    for counter, most in GOALS.get((family, n), {}).items():
        if subject is None or counter not in subject:
            continue
        verdict = "met" if subject[counter] <= most else "NOT MET"
        print(f"  goal: {counter} <= {most}: {subject[counter]:.3f}, {verdict}")
