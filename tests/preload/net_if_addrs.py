#!/usr/bin/python3
"""Prints psutil.net_if_addrs() in a stable order, one address a line."""
import psutil

for name, addrs in sorted(psutil.net_if_addrs().items()):
    for a in addrs:
        print(name, int(a.family), a.address, a.netmask, a.broadcast, a.ptp)
