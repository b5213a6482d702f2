#!/usr/bin/env python3
"""Reads one Google Benchmark JSON file whose groups have a "floor" entry
(Group/entry names) and prints each entry's median calls per second, the
spread of its repetitions, its ratio to the floor and its heap allocations
per call, and, for an entry that times the floor alternately in its own loop,
its time over the floor's."""
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
medians, rates = {}, {}
for r in runs:
    group, entry = r["run_name"].split("/")[:2]
    if r.get("run_type") == "iteration" and "calls_per_second" in r:
        rates.setdefault((group, entry), []).append(r["calls_per_second"])
    if r.get("aggregate_name") == "median":
        medians.setdefault(group, {})[entry] = r
for group, entries in medians.items():
    floor = entries.get("floor")
    print(f"{group}:")
    print(f"  {'entry':<12} {'calls/s (median)':>18} {'min..max of repetitions':>26} {'ratio to floor':>15} {'allocs/call':>12}")
    for entry, r in sorted(entries.items(), key=lambda e: e[0] != "floor"):
        rate = r.get("calls_per_second", 0.0)
        spread = rates.get((group, entry), [rate])
        spread = f"{min(spread):,.0f}..{max(spread):,.0f}"
        ratio = f"{rate / floor['calls_per_second']:.3f}x" if floor and floor.get("calls_per_second") else "-"
        allocs = r.get("allocs_per_call")
        allocs = f"{allocs:.2f}" if allocs is not None else "-"
        print(f"  {entry:<12} {rate:>18,.0f} {spread:>26} {ratio:>15} {allocs:>12}")
        # An entry that runs the floor alternately in its own loop: its time
        # over the floor's (wall and thread CPU), median of the repetitions.
        for key, label in (("ratio", "wall time"), ("cpu_ratio", "thread CPU time")):
            if key in r:
                print(f"    {label} over the floor's, interleaved: {r[key]:.3f}")
