"""A long-running caller: listings, a cache and a monitor used again and again while VRFs and
links come and go, and under a low descriptor limit."""
import resource
import subprocess

import pytest

import nlapi
from conftest import open_descriptors, sh

CHURN = """
for i in $(seq 1 30); do
  ip netns add c$i
  ip -n c$i link add x0 type veth peer name x1
  ip -n blue link add t$i type veth peer name u$i
  [ $i -gt 2 ] && ip netns del c$((i - 2))
  [ $i -gt 2 ] && ip -n blue link del t$((i - 2))
done
"""


def test_listings_and_a_monitor_hold_while_vrfs_and_links_come_and_go():
    sh("ip netns add blue")
    nlapi.get_interfaces_composition()  # the library's first calls open what it keeps (syslog)
    before = open_descriptors()
    vrfs = {"1", "blue"}
    rounds = failed_walks = 0
    with nlapi.Monitor(nlapi.MonitorKind.VRF | nlapi.MonitorKind.LINK) as monitor, nlapi.Cache() as cache:
        churn = subprocess.Popen(["sh", "-ec", CHURN])

        def apply(events):
            for event in events:
                if event.kind == nlapi.EventKind.VRF:
                    (vrfs.add if event.action == nlapi.EventAction.NEW else vrfs.discard)(event.vrf)

        while churn.poll() is None or rounds < 3:
            rounds += 1
            try:
                records = nlapi.get_interfaces_composition()
            except nlapi.NlapiError as error:  # a walk that met a VRF being deleted or made
                failed_walks += 1
                records = error.partial
            assert all(r.name and r.vrf for r in records)
            blue = cache.interface("lo", "blue")  # a handle made again each round, on one cache
            with blue.joined():
                assert {i.name for i in nlapi.get_interfaces()} >= {"lo"}
            apply(monitor.read())
        assert churn.wait() == 0
        while monitor.wait(2):  # the last events, once the churn is over
            apply(monitor.read())
        assert monitor.get_stats().overruns == 0
    assert vrfs == set(nlapi.vrfs()) == {"1", "blue", "c29", "c30"}
    assert failed_walks < rounds
    assert open_descriptors() == before


def test_a_cache_short_of_descriptors_says_why_and_gives_them_all_back():
    sh("for i in $(seq 1 40); do ip netns add v$i; done")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    used = len(open_descriptors())
    resource.setrlimit(resource.RLIMIT_NOFILE, (used + 4, hard))
    try:
        with pytest.raises(nlapi.NlapiError) as starved:
            with nlapi.Cache() as cache:
                for i in range(1, 33):
                    cache.insert_namespace(f"v{i}")
        assert starved.value.reason
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert len({r.vrf for r in nlapi.get_interfaces_composition()}) == 40
    assert len(open_descriptors()) == used
