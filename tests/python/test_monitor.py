"""The monitor as an iterator, in selectors and in asyncio: link, address, neighbour, VRF and
resync events as the kernel made them."""
import asyncio
import ipaddress
import selectors

import pytest

import nlapi
from conftest import ip_json, open_descriptors, sh

Kind, Action = nlapi.EventKind, nlapi.EventAction


def events_until(monitor, found, seconds=10):
    """Events of the blocking iterator until found(event) holds: the list of them (None: not
    within the time, which fails the caller's assertion)."""
    seen = []
    while monitor.wait(seconds):
        for event in monitor.read():
            seen.append(event)
            if found(event):
                return seen
    return None


def test_asyncio_sees_a_vrf_made_after_it_started_and_its_links():
    async def follow():
        with nlapi.Monitor(nlapi.MonitorKind.LINK | nlapi.MonitorKind.VRF) as monitor:
            events = monitor.__aiter__()

            async def next_matching(found):
                async for event in events:
                    if found(event):
                        return event

            async def within(found):
                return await asyncio.wait_for(next_matching(found), 10)

            sh("ip netns add red")
            made = await within(lambda e: e.kind == Kind.VRF)
            sh("ip -n red link add eth0 type veth peer name eth1 && ip -n red link set eth0 mtu 1400")
            changed = await within(lambda e: e.kind == Kind.LINK and e.vrf == "red" and e.data.mtu == 1400)
            index = ip_json("link show eth0", "red")[0]["ifindex"]
            sh("ip netns del red")
            gone = await within(lambda e: e.kind == Kind.VRF)
            return made, changed, index, gone

    made, changed, index, gone = asyncio.run(follow())
    assert (made.kind, made.action, made.vrf, made.data) == (Kind.VRF, Action.NEW, "red", None)
    assert (changed.action, changed.data.ifname, changed.data.kind) == (Action.NEW, "eth0", "veth")
    assert changed.data.ifindex == index
    assert (gone.kind, gone.action, gone.vrf) == (Kind.VRF, Action.DEL, "red")


def test_a_selector_and_the_iterator_see_links_addresses_and_neighbours_as_made():
    sh("ip netns add blue && ip -n blue link add eth0 type veth peer name eth1 && ip -n blue link set eth0 up")
    with nlapi.Monitor(nlapi.MonitorKind.ALL) as monitor, selectors.DefaultSelector() as selector:
        selector.register(monitor, selectors.EVENT_READ)
        with nlapi.Cache() as cache:
            eth0 = cache.interface("eth0", "blue")
            eth0.set_mtu(1400)
            eth0.address_add("192.0.2.1/24")
        sh("ip -n blue neigh add 192.0.2.9 lladdr 02:00:00:00:00:09 dev eth0 nud permanent")
        seen = []
        while not any(e.kind == Kind.NEIGH for e in seen):
            assert selector.select(10), f"no event within 10 s after {seen}"
            seen += monitor.read()
    link = next(e for e in seen if e.kind == Kind.LINK and e.data.mtu == 1400)
    address = next(e for e in seen if e.kind == Kind.ADDR and e.data.family == 2)
    neighbour = next(e for e in seen if e.kind == Kind.NEIGH)
    index = ip_json("link show eth0", "blue")[0]["ifindex"]
    assert (link.vrf, link.data.ifname, link.data.ifindex, link.data.flags & 1) == ("blue", "eth0", index, 1)
    assert (address.vrf, address.action, address.data.ifindex) == ("blue", Action.NEW, index)
    assert (address.data.local, address.data.prefixlen, address.data.label) == (
        ipaddress.IPv4Address("192.0.2.1"), 24, "eth0")
    assert address.data.broadcast == ipaddress.IPv4Address("192.0.2.255") and address.data.peer is None
    assert (neighbour.vrf, neighbour.data.ifindex, neighbour.data.dst) == (
        "blue", index, ipaddress.IPv4Address("192.0.2.9"))
    assert neighbour.data.lladdr == bytes.fromhex("020000000009") and neighbour.data.lladdr_len == 6
    assert neighbour.data.state == 0x80  # NUD_PERMANENT


def test_a_lost_burst_is_one_resync_event_of_its_vrf():
    sh("ip netns add blue")
    with nlapi.Monitor(nlapi.MonitorKind.LINK, vrf="blue", rcvbuf=4096) as monitor:
        sh("for i in $(seq 1 300); do echo link add v$i type veth peer name w$i; done | ip -n blue -batch -")
        seen = events_until(monitor, lambda e: e.kind == Kind.RESYNC)
        assert seen is not None, "no resync event"
        resync = seen[-1]
        assert (resync.vrf, resync.action, resync.data) == ("blue", Action.NONE, None)
        stats = monitor.get_stats()
        assert stats.overruns >= 1 and stats.vrfs == 1 and stats.events >= len(seen)
        # After the resync the monitor goes on.
        sh("ip -n blue link set v1 mtu 1300")
        assert events_until(monitor, lambda e: e.kind == Kind.LINK and e.data.mtu == 1300) is not None


def test_a_monitor_closed_or_dropped_leaves_no_descriptor():
    sh("ip netns add blue && ip netns add red")
    before = open_descriptors()
    with nlapi.Monitor() as monitor:
        assert monitor.fileno() >= 0
        assert monitor.get_stats().vrfs == 3 and monitor.read() == []
    assert open_descriptors() == before
    with pytest.raises(ValueError):
        monitor.fileno()
    with pytest.raises(ValueError):
        monitor.read()
    nlapi.Monitor(vrf="blue")  # dropped at once: the collector closes it
    assert open_descriptors() == before
    with pytest.raises(nlapi.NlapiError) as refused:
        nlapi.Monitor(vrf="nosuch")
    assert refused.value.function == "nlapi_monitor_open" and refused.value.reason
    assert open_descriptors() == before
