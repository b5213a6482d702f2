#!/usr/bin/python3
"""The Python binding against pyroute2 (Debian's python3-pyroute2), in one run, interleaved:

  PyLinks/nlapi/1000      nlapi.get_interfaces() over 1,000 links (and lo) of one namespace, as
  PyLinks/pyroute2/1000   Python records, against IPRoute().get_links() (a socket of its own per
                          call, as the library's listing opens its own)
  PyVrfs/nlapi/100        nlapi.get_interfaces_composition() over 100 VRFs of 10 links (and lo)
  PyVrfs/pyroute2/100     each, against one NetNS per VRF and its get_links()
  PyEvents/nlapi/100000   100,000 link events read as Python records by an nlapi.Monitor, against
  PyEvents/pyroute2/100000  an IPRoute bound to the link group: the same events, made in batches of
                          1,000 changes (lo's MTU) that both sockets hold whole, each batch then read
                          by one and the other in turn, so that the reading alone is timed

Run by bench/run inside nlapi-sandbox, like the Google Benchmark programs, whose options it takes
(--benchmark_repetitions=N, --benchmark_filter=REGEX, --benchmark_out=FILE, the random
interleaving) and whose JSON it writes: each variant's median time, and on the nlapi variant
"ratio", the median of the rounds' time ratios against pyroute2, and "cpu_ratio", the same of
their CPU times (for the events also "rate_ratio", pyroute2's time over nlapi's: how many times
its event rate nlapi's is).
"""
import argparse
import json
import os
import random
import re
import select
import socket
import statistics
import subprocess
import sys
import time

import nlapi
from pyroute2 import IPRoute, NetNS
from pyroute2.netlink.rtnl import RTMGRP_LINK

SO_RCVBUFFORCE = 33
LINKS = 1000
VRFS, VRF_LINKS = 100, 10
EVENTS, BATCH = 100_000, 1000


def sh(script):
    subprocess.run(["sh", "-ec", script], check=True, stdout=subprocess.DEVNULL)


def veth_pairs(count, namespace=None, prefix="v"):
    lines = "".join(f"link add {prefix}{i} type veth peer name {prefix}p{i}\n" for i in range(count // 2))
    command = ["ip"] + (["-n", namespace] if namespace else []) + ["-batch", "-"]
    subprocess.run(command, input=lines, text=True, check=True)


def links_scene():
    veth_pairs(LINKS)


def vrfs_scene():
    for v in range(VRFS):
        sh(f"ip netns add vrf{v}")
        veth_pairs(VRF_LINKS, f"vrf{v}")


def pyroute2_links():
    with IPRoute() as ipr:
        return ipr.get_links()


def pyroute2_vrfs():
    links = []
    for v in range(VRFS):
        with NetNS(f"vrf{v}") as ns:
            links += ns.get_links()
    return links


def timed(function):
    started, cpu = time.perf_counter(), time.process_time()
    result = function()
    return time.perf_counter() - started, time.process_time() - cpu, result


def listing_rounds(rounds, subject, reference, expected):
    """(subject times, reference times) of the rounds, each round the two in a random order."""
    subject_times, reference_times = [], []
    for _ in range(rounds):
        pair = [("nlapi", subject), ("pyroute2", reference)]
        random.shuffle(pair)
        for name, function in pair:
            wall, cpu, result = timed(function)
            if len(result) != expected:
                sys.exit(f"python_bench: {name} listed {len(result)} links, not {expected}")
            (subject_times if name == "nlapi" else reference_times).append((wall, cpu))
    return subject_times, reference_times


class Readers:
    """An nlapi.Monitor and a pyroute2 IPRoute following the default VRF's links, each with a
    buffer that holds a whole batch."""

    def __init__(self):
        self.monitor = nlapi.Monitor(nlapi.MonitorKind.LINK, vrf="1", rcvbuf=256 << 20, batch=512)
        self.ipr = IPRoute()
        self.ipr.bind(groups=RTMGRP_LINK)
        self.ipr.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 256 << 20)

    def nlapi(self, count):
        got = 0
        while got < count:
            if not self.monitor.wait(10):
                sys.exit(f"python_bench: the monitor read {got} of {count} events")
            for event in self.monitor.read():
                if event.kind == nlapi.EventKind.RESYNC:
                    sys.exit("python_bench: the monitor lost events: a batch must fit its buffer")
                got += 1
        return [None] * got

    def pyroute2(self, count):
        got = 0
        while got < count:
            if not select.select([self.ipr], [], [], 10)[0]:
                sys.exit(f"python_bench: pyroute2 read {got} of {count} events")
            got += sum(1 for m in self.ipr.get() if m["event"] in ("RTM_NEWLINK", "RTM_DELLINK"))
        return [None] * got


def event_rounds(rounds):
    readers = Readers()
    batches = EVENTS // BATCH
    subject_times, reference_times = [], []
    mtu = 65536
    for _ in range(rounds):
        subject = [0.0, 0.0]
        reference = [0.0, 0.0]
        for _ in range(batches):
            lines = "".join(f"link set dev lo mtu {mtu - (i % 2) - 1}\n" for i in range(BATCH))
            subprocess.run(["ip", "-batch", "-"], input=lines, text=True, check=True)
            pair = [("nlapi", readers.nlapi), ("pyroute2", readers.pyroute2)]
            random.shuffle(pair)
            for name, read in pair:
                wall, cpu, _ = timed(lambda: read(BATCH))
                total = subject if name == "nlapi" else reference
                total[0] += wall
                total[1] += cpu
        subject_times.append(tuple(subject))
        reference_times.append(tuple(reference))
    return subject_times, reference_times


BENCHMARKS = [
    # family, N, scene, run(rounds) -> (subject times, reference times), reference variant
    ("PyLinks", LINKS, links_scene,
     lambda rounds: listing_rounds(rounds, nlapi.get_interfaces, pyroute2_links, LINKS + 1), "pyroute2"),
    ("PyVrfs", VRFS, vrfs_scene,
     lambda rounds: listing_rounds(rounds, nlapi.get_interfaces_composition, pyroute2_vrfs, VRFS * (VRF_LINKS + 1)),
     "pyroute2_netns"),
    ("PyEvents", EVENTS, lambda: None, event_rounds, "pyroute2"),
]


def entries(family, n, variant, index, times, counters):
    name = f"{family}/{variant}/{n}"
    walls = [w * 1e3 for w, _ in times]
    cpus = [c * 1e3 for _, c in times]
    rows = [{"name": name, "family_index": index, "per_family_instance_index": 0, "run_name": name,
             "run_type": "iteration", "repetitions": len(times), "repetition_index": i, "threads": 1,
             "iterations": 1, "real_time": w, "cpu_time": c, "time_unit": "ms"}
            for i, (w, c) in enumerate(zip(walls, cpus))]
    for aggregate, pick in (("mean", statistics.mean), ("median", statistics.median)):
        rows.append({"name": f"{name}_{aggregate}", "family_index": index, "per_family_instance_index": 0,
                     "run_name": name, "run_type": "aggregate", "repetitions": len(times), "threads": 1,
                     "aggregate_name": aggregate, "aggregate_unit": "time", "iterations": len(times),
                     "real_time": pick(walls), "cpu_time": pick(cpus), "time_unit": "ms", **counters})
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--benchmark_repetitions", type=int, default=10)
    parser.add_argument("--benchmark_filter", default=".")
    parser.add_argument("--benchmark_out")
    parser.add_argument("--benchmark_out_format", default="json")
    parser.add_argument("--benchmark_enable_random_interleaving", default="true")
    args = parser.parse_args()
    pattern = re.compile(args.benchmark_filter)
    rows = []
    index = 0
    for family, n, scene, run, reference in BENCHMARKS:
        if not any(pattern.search(f"{family}/{v}/{n}") for v in ("nlapi", reference)):
            continue
        scene()
        subject_times, reference_times = run(args.benchmark_repetitions)
        ratios = [s[0] / r[0] for s, r in zip(subject_times, reference_times)]
        # The same over CPU time: what a busy machine's waits (for the CPU, for the kernel's
        # routing lock, which other namespaces' changes hold) leave out of the wall time.
        cpu_ratios = [s[1] / r[1] for s, r in zip(subject_times, reference_times) if r[1] > 0]
        counters = {"ratio": statistics.median(ratios), "cpu_ratio": statistics.median(cpu_ratios)}
        if family == "PyEvents":
            counters["rate_ratio"] = statistics.median(1 / r for r in ratios)
            counters["us_per_event"] = statistics.median(s[0] for s in subject_times) * 1e6 / n
            counters["pyroute2_us_per_event"] = statistics.median(r[0] for r in reference_times) * 1e6 / n
        rows += entries(family, n, "nlapi", index, subject_times, counters)
        rows += entries(family, n, reference, index + 1, reference_times, {})
        index += 2
        print(f"{family}/nlapi/{n}: median {statistics.median(w for w, _ in subject_times) * 1e3:.2f} ms, "
              f"{reference} {statistics.median(w for w, _ in reference_times) * 1e3:.2f} ms, "
              f"interleaved ratio {counters['ratio']:.4f} (CPU time {counters['cpu_ratio']:.4f})", flush=True)
    if not rows:
        return
    report = {"context": {"date": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "host_name": socket.gethostname(),
                          "executable": "python_bench", "num_cpus": os.cpu_count(), "library_build_type": "release",
                          "python": sys.version.split()[0], "libnlapi": nlapi.__libnlapi_version__},
              "benchmarks": rows}
    if args.benchmark_out:
        with open(args.benchmark_out, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
