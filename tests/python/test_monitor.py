"""The monitor as an iterator, in selectors and in asyncio: link, address, neighbour, VRF and
resync events as the kernel made them, each VRF's initial state, and a VRF it cannot follow."""
import asyncio
import errno
import ipaddress
import os
import resource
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


def ip_links(vrf):
    """{name: (ifindex, mtu, address bytes, alias, group)} of a VRF's links, as ip shows them."""
    return {link["ifname"]: (link["ifindex"], link["mtu"], bytes.fromhex(link["address"].replace(":", "")),
                             link.get("ifalias", ""), 0 if link["group"] == "default" else int(link["group"]))
            for link in ip_json("link show", vrf)}


def event_links(events):
    return {e.data.ifname: (e.data.ifindex, e.data.mtu, e.data.lladdr, e.data.alias, e.data.group) for e in events}


def test_the_initial_state_in_asyncio_gives_each_vrf_s_links_then_synced_a_vrf_made_later_too():
    sh("ip netns add blue && ip -n blue link add eth0 type veth peer name eth1 && "
       "ip -n blue link set eth0 address 02:00:00:00:00:01 alias uplink group 7 mtu 1400")

    async def follow():
        kinds = nlapi.MonitorKind.LINK | nlapi.MonitorKind.VRF | nlapi.MonitorKind.INITIAL_STATE
        with nlapi.Monitor(kinds) as monitor:
            events = monitor.__aiter__()
            seen = []

            async def until_synced(*vrfs):
                async for event in events:
                    seen.append(event)
                    if {e.vrf for e in seen if e.kind == Kind.SYNCED} >= set(vrfs):
                        return

            await asyncio.wait_for(until_synced("1", "blue"), 10)
            # red comes with its link already there: its name appears the way ip netns add makes
            # one (an empty file, then the namespace mounted on it).
            sh("mkdir -p /run/staging && touch /run/staging/red && unshare --net=/run/staging/red true && "
               "nsenter --net=/run/staging/red ip link add eth0 type veth peer name eth1 && "
               "nsenter --net=/run/staging/red ip link set eth0 alias red-uplink && "
               "touch /var/run/netns/red && mount --bind /run/staging/red /var/run/netns/red")
            await asyncio.wait_for(until_synced("1", "blue", "red"), 10)
            return seen, monitor.get_stats()

    seen, stats = asyncio.run(follow())
    for vrf in ("1", "blue", "red"):
        of_vrf = [e for e in seen if e.vrf == vrf]
        synced = [i for i, e in enumerate(of_vrf) if e.kind == Kind.SYNCED]
        assert len(synced) == 1, of_vrf
        state = of_vrf[:synced[0]]
        if vrf == "red":  # followed from its VRF event on, its state after it
            assert (state[0].kind, state[0].action) == (Kind.VRF, Action.NEW), state
            state = state[1:]
        assert all((e.kind, e.action) == (Kind.LINK, Action.NEW) for e in state), state
        assert event_links(state) == ip_links(vrf), vrf
        assert of_vrf[synced[0]].action == Action.NONE and of_vrf[synced[0]].data is None
    assert event_links(e for e in seen if e.vrf == "blue" and e.kind == Kind.LINK)["eth0"][2:] == (bytes.fromhex("020000000001"), "uplink", 7)
    assert (stats.vrfs, stats.syncing, stats.not_followed) == (3, 0, 0)


def test_a_vrf_that_finds_no_descriptor_is_announced_then_followed_when_one_is_free(syslog):
    sh("ip netns add blue")
    with nlapi.Monitor(nlapi.MonitorKind.LINK | nlapi.MonitorKind.VRF) as monitor:
        with pytest.raises(nlapi.NlapiError):
            nlapi.Monitor(vrf="nosuch")  # its log line connects the library to the system log
        syslog.read().clear()
        sh("ip netns add red")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        lowest_free = os.open("/dev/null", os.O_RDONLY)
        os.close(lowest_free)
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free, hard))  # not one descriptor more
        try:
            announced = events_until(monitor, lambda e: e.kind == Kind.NOT_FOLLOWED)
            squeezed = monitor.get_stats()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        assert announced is not None, "no NOT_FOLLOWED event"
        failure = announced[-1]
        assert (failure.vrf, failure.action) == ("red", Action.NONE)
        assert failure.data == nlapi.EventFailure(errno.EMFILE, "cannot open /var/run/netns/red: Too many open files")
        assert (squeezed.vrfs, squeezed.unfollowed, squeezed.not_followed) == (2, 1, 1)
        assert syslog.read() == [(7, "<nlapi_monitor_read> cannot follow VRF 'red': "
                                     "cannot open /var/run/netns/red: Too many open files")]
        # With descriptors to be had, the monitor takes red up again and says so.
        followed = events_until(monitor, lambda e: e.kind == Kind.VRF and e.vrf == "red")
        assert followed is not None and followed[-1].action == Action.NEW
        sh("ip -n red link add eth0 type veth peer name eth1")
        assert events_until(monitor, lambda e: e.kind == Kind.LINK and e.vrf == "red") is not None
        stats = monitor.get_stats()
        assert (stats.vrfs, stats.unfollowed, stats.not_followed) == (3, 0, 1)
