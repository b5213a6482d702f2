"""The listings as Python records equal what ip and the nlapi tool show, in several VRFs."""
import errno
import ipaddress
import json
import os
import threading

import psutil
import pytest

import nlapi
from conftest import ip_json, sh, thread_namespace, tool_json

# ip's flag names of the IFF_* bits the records carry.
FLAGS = {0x1: "UP", 0x2: "BROADCAST", 0x8: "LOOPBACK", 0x10: "POINTOPOINT", 0x80: "NOARP", 0x1000: "MULTICAST",
         0x10000: "LOWER_UP"}
# ip's counters (stats64) by the records' names.
COUNTERS = {("rx", "bytes"): "rx_bytes", ("rx", "packets"): "rx_packets", ("rx", "errors"): "rx_errors",
            ("rx", "dropped"): "rx_dropped", ("rx", "over_errors"): "rx_over_errors", ("rx", "multicast"): "multicast",
            ("tx", "bytes"): "tx_bytes", ("tx", "packets"): "tx_packets", ("tx", "errors"): "tx_errors",
            ("tx", "dropped"): "tx_dropped", ("tx", "carrier_errors"): "tx_carrier_errors",
            ("tx", "collisions"): "collisions"}
SEND = "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); " \
       "[s.sendto(b'x' * 100, ('192.0.2.2', 9)) for _ in range(5)]"


@pytest.fixture
def scene():
    """VRFs blue and red joined by a veth pair that carried some traffic, green with a pair of its
    own, neighbours in two VRFs, zones named in a group file of the sandbox's own."""
    sh(f"""
    for vrf in blue red green; do
      ip netns add $vrf
      ip netns exec $vrf sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    done
    ip -n blue link add eth0 type veth peer name eth0 netns red
    ip -n blue link set eth0 mtu 1400 alias uplink group 10 address 02:00:00:00:0b:01 up
    ip -n red link set eth0 group 20 up
    ip -n blue addr add 192.0.2.1/24 dev eth0
    ip -n red addr add 192.0.2.2/24 dev eth0
    ip -n green link add eth5 type veth peer name eth6
    ip -n blue neigh add 192.0.2.9 lladdr 02:00:00:00:00:09 dev eth0 nud permanent
    ip -n red neigh add 192.0.2.8 lladdr 02:00:00:00:00:08 dev eth0 nud noarp
    ip netns exec blue /usr/bin/python3 -c "{SEND}"
    printf '0\\tdefault\\n10\\tinside\\n20\\toutside\\n' > /run/group
    mount --bind /run/group /etc/iproute2/group
    """)


def assert_same_as_ip(record, link):
    assert (record.ifindex, record.name, record.mtu, record.mac) == (link["ifindex"], link["ifname"], link["mtu"],
                                                                     link["address"])
    assert record.alias == link.get("ifalias", "")
    assert {name for bit, name in FLAGS.items() if record.flags & bit} == set(link["flags"]) & set(FLAGS.values())
    for (direction, counter), field in COUNTERS.items():
        assert getattr(record.stats, field) == link["stats64"][direction][counter], (record.name, field)


def test_interfaces_of_every_vrf_equal_ip_and_the_tool(scene):
    walk = nlapi.get_interfaces_composition()
    assert {r.vrf for r in walk} == {"blue", "red", "green"}  # the default VRF has no entry there
    default = nlapi.get_interfaces_composition("1")
    for vrf in ("1", "blue", "red", "green"):
        records = default if vrf == "1" else [r for r in walk if r.vrf == vrf]
        assert all(r.vrf == vrf for r in records)
        links = {link["ifname"]: link for link in ip_json("-s link show", vrf)}
        assert sorted(r.name for r in records) == sorted(links)
        for record in records:
            assert_same_as_ip(record, links[record.name])
        # One VRF at a time gives the same records as the walk.
        assert nlapi.get_interfaces_composition(vrf) == records
    assert next(r for r in walk if r.vrf == "blue" and r.name == "eth0").stats.tx_packets >= 5
    tool = {(i["vrf"], i["ifname"]): i for i in tool_json("-s show")}
    assert set(tool) == {(r.vrf, r.name) for r in walk + default}
    for record in walk + default:
        shown = tool[(record.vrf, record.name)]
        assert (shown["ifindex"], shown["mtu"], shown["address"]) == (record.ifindex, record.mtu, record.mac)
        assert shown["stats64"]["tx"]["packets"] == record.stats.tx_packets
    # The thread's own namespace, and the walk left the thread in the default VRF.
    assert nlapi.get_interfaces() == [r._replace(vrf="") for r in default]


def test_neighbours_of_every_vrf_equal_ip_and_the_tool(scene):
    records = [a for a in nlapi.get_arps_composition() if a.ip.version == 4]
    expected = set()
    for vrf in ("blue", "red", "green"):
        for entry in ip_json("neigh show nud all", vrf):
            if ":" not in entry["dst"] and "lladdr" in entry:
                expected.add((vrf, entry["dev"], entry["dst"], entry["lladdr"]))
    assert {(a.vrf, a.ifname, str(a.ip), a.lladdr) for a in records if a.lladdr != "none"} == expected
    assert ("blue", "eth0", "192.0.2.9", "02:00:00:00:00:09") in expected
    shown = {(n["vrf"], n["dev"], n["dst"], n["lladdr"]) for n in tool_json("neigh --all")
             if ":" not in n["dst"] and "lladdr" in n}
    assert shown == expected
    assert nlapi.get_arps_composition("blue") == [a for a in nlapi.get_arps_composition() if a.vrf == "blue"]


def test_zones_hold_the_interfaces_of_their_group_in_every_vrf(scene):
    zones = {z.name: z for z in nlapi.get_zones_composition_from_all_namespaces()}
    assert [(z.name, z.group) for z in zones.values()] == [("default", 0), ("inside", 10), ("outside", 20)]
    groups = {"default": [], "inside": [], "outside": []}
    for vrf in ("1", "blue", "red", "green"):
        for link in ip_json("-d link show", vrf):
            groups[link["group"]].append(link["ifname"])
    for name, zone in zones.items():
        assert sorted(zone.ifaces) == sorted(groups[name])
    shown = {z["name"]: sorted(i["ifname"] for i in z["ifaces"]) for z in tool_json("zones")}
    assert shown == {name: sorted(z.ifaces) for name, z in zones.items()}
    assert [z.ifaces for z in nlapi.get_zones_composition_all()] == [("lo",), (), ()]


def test_the_address_list_of_a_vrf_equals_the_c_librarys(scene):
    with nlapi.Cache() as cache:
        blue = cache.interface("eth0", "blue")
        outside = thread_namespace()
        with blue.joined():
            inside = thread_namespace()
            entries = nlapi.getifaddrs()
            libc = psutil.net_if_addrs()  # the C library's getifaddrs, in this thread's namespace
        assert thread_namespace() == outside != inside
    ours = {(e.ifa_name, str(e.ifa_addr), str(e.ifa_netmask)) for e in entries
            if isinstance(e.ifa_addr, ipaddress.IPv4Address)}
    theirs = {(name, a.address, a.netmask) for name, addresses in libc.items() for a in addresses
              if a.family == 2}
    assert ours == theirs == {("eth0", "192.0.2.1", "255.255.255.0")}  # blue's lo is down
    links = {e.ifa_name: e for e in entries if isinstance(e.ifa_addr, nlapi.LinkAddress)}
    assert links["eth0"].ifa_addr.address.hex(":") == "02:00:00:00:0b:01"
    assert links["eth0"].ifa_data.tx_packets == ip_json("-s link show eth0", "blue")[0]["stats64"]["tx"]["packets"]
    assert links["eth0"].ifa_broadaddr == nlapi.LinkAddress(links["eth0"].ifa_addr.ifindex, 1, b"\xff" * 6)
    shown = {(a["ifname"], a["address"]) for a in tool_json("addrs --vrf blue") if a["family"] == "inet"}
    assert shown == {(name, address) for name, address, _ in ours}


def test_lookups_by_name_in_the_threads_namespace(scene):
    with nlapi.Cache() as cache, cache.interface("lo", "blue").joined():
        record = nlapi.get_interface_by_name("eth0")
        assert record.ifindex == ip_json("link show eth0", "blue")[0]["ifindex"] and record.vrf == ""
        assert nlapi.get_interface_by_name("eth9") is None
        assert nlapi.get_inet_address_by_interface_name("eth0") == ipaddress.IPv4Address("192.0.2.1")
        assert nlapi.get_inet_address_by_interface_name("eth9") is None


def test_an_entry_that_is_no_vrf_beside_healthy_ones(scene):
    """A stale file under /var/run/netns/ is a VRF the walks cannot enter: they fail as a whole, the
    reason naming it (with the library's VRF list, and its cause as the list gives it); one VRF at
    a time, every healthy VRF reads."""
    sh("touch /var/run/netns/stale")  # a name that is no namespace
    healthy = {"1", "blue", "green", "red"}
    with pytest.raises(nlapi.NlapiError) as failed:
        nlapi.get_interfaces_composition()
    assert "stale" in failed.value.reason and failed.value.function == "nlapi_get_interfaces_composition"
    assert {r.vrf for r in failed.value.partial} <= healthy
    if nlapi.Vrf is not None:
        states = {v.name: v for v in nlapi.get_vrfs()}
        assert [v.name for v in nlapi.get_vrfs()] == nlapi.vrfs()
        assert {name for name, v in states.items() if v.is_netns} == healthy
        assert (states["stale"].error, states["stale"].is_netns) == (errno.EINVAL, 0) and states["stale"].reason
        assert nlapi.get_vrf("stale") == states["stale"] and nlapi.get_vrf("blue").is_netns == 1
        assert f"'stale': {states['stale'].reason}" in failed.value.reason
    assert nlapi.vrfs() == ["1", "blue", "green", "red", "stale"]
    assert [v["vrf"] for v in tool_json("vrfs", 1)] == ["1", "blue", "green", "red"]  # it names stale as unreadable
    readable = {}
    for vrf in nlapi.vrfs():
        try:
            readable[vrf] = {r.name for r in nlapi.get_interfaces_composition(vrf)}
        except nlapi.NlapiError as error:
            assert vrf == "stale" and "stale" in error.reason
    assert readable == {vrf: {l["ifname"] for l in ip_json("link show", vrf)} for vrf in healthy}


def test_a_listing_shows_nothing_of_the_one_before_in_the_thread_s_list(scene, monkeypatch):
    """A thread's list is kept from call to call, and is as a fresh one at each: a listing of
    fewer links, or of one namespace whose records carry no VRF, after a walk that tagged more;
    cleared by hand, then with its pages handed back to the kernel (what a long walk wrote)."""
    for keep in (nlapi.query._IFACES.KEEP, 0):
        monkeypatch.setattr(nlapi.query._IFACES, "KEEP", keep)
        sh("ip -n blue link set eth0 alias uplink")
        single = nlapi.get_interfaces()
        walk = nlapi.get_interfaces_composition()  # more than a page of records
        assert nlapi.get_interfaces() == single and all(r.vrf == "" for r in single)
        assert nlapi.get_interfaces_composition("green") == [r for r in walk if r.vrf == "green"]
        sh("ip -n blue link set eth0 alias ''")
        assert [r.alias for r in nlapi.get_interfaces_composition("blue") if r.name == "eth0"] == [""]
        assert nlapi.get_interfaces_composition() == [r._replace(alias="") if r.alias == "uplink" else r for r in walk]


def test_listings_in_threads_at_once_each_get_their_own_records(scene):
    """Each call fills records of its own: threads list at the same time."""
    expected = {vrf: nlapi.get_interfaces_composition(vrf) for vrf in ("blue", "red", "green")}
    failures = []

    def lister(vrf):
        try:
            for _ in range(20):
                assert nlapi.get_interfaces_composition(vrf) == expected[vrf]
        except Exception as error:  # reported by the main thread
            failures.append((vrf, error))

    threads = [threading.Thread(target=lister, args=(vrf,)) for vrf in expected for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_counter_arithmetic_wraps_as_the_counters_do():
    zero = nlapi.IfNetstat(*[0] * 23)
    top = zero._replace(rx_bytes=2 ** 64 - 10, tx_compressed=5)
    later = zero._replace(rx_bytes=20, tx_compressed=7)
    assert later - top == zero._replace(rx_bytes=30, tx_compressed=2)
    assert nlapi.if_netstat_add(top, later) == zero._replace(rx_bytes=10, tx_compressed=12)


def test_no_descriptor_stays_open_after_many_calls(scene):
    from conftest import open_descriptors
    nlapi.get_interfaces_composition()
    before = open_descriptors()
    for _ in range(100):
        nlapi.get_interfaces_composition()
        nlapi.get_arps_composition("blue")
        nlapi.getifaddrs()
        nlapi.get_zones_composition_all()
        with nlapi.RouteSocket() as route, route.link_cache() as links:
            assert {i.name for i in links.interfaces()} == {"lo"}
        with nlapi.Cache() as cache:
            cache.interface("eth0", "blue").set_mtu(1400)
    assert open_descriptors() == before
    assert os.stat("/proc/thread-self/ns/net").st_ino == os.stat(f"/proc/{os.getpid()}/ns/net").st_ino


def test_deleted_neighbours_are_gone_from_ip(scene):
    # Listed first: a walk ends in the default VRF, also inside a joined block.
    [entry] = [a for a in nlapi.get_arps_composition("blue") if str(a.ip) == "192.0.2.9"]
    with nlapi.Cache() as cache, cache.interface("lo", "blue").joined():
        nlapi.delete_neighbors([entry])
    assert "192.0.2.9" not in {n["dst"] for n in ip_json("neigh show nud all", "blue")}
    assert "192.0.2.8" in {n["dst"] for n in ip_json("neigh show nud all", "red")}


def test_the_libnl_caches_the_library_fills_read_as_its_listings(scene):
    sh("ip netns exec blue tc qdisc add dev eth0 root handle 1: htb && "
       "ip netns exec blue tc class add dev eth0 parent 1: classid 1:10 htb rate 1mbit && "
       "ip netns exec blue tc filter add dev eth0 parent 1: protocol ip prio 1 u32 match ip dst 192.0.2.0/24 flowid 1:10")
    with nlapi.Cache() as cache, cache.interface("eth0", "blue").joined() as eth0:
        with nlapi.RouteSocket() as route, route.link_cache() as links:
            assert links.interfaces() == nlapi.get_interfaces()
            arps = route.neighbours(links)
            assert {(a.ifname, str(a.ip), a.lladdr) for a in arps} == {
                (a.ifname, str(a.ip), a.lladdr) for a in nlapi.get_arps_composition("blue")}
            assert len(route.qdisc_cache()) == len(json.loads(sh("ip netns exec blue tc -j qdisc show")))
            assert len(route.class_cache(eth0.ifindex)) == 1
            assert len(route.cls_cache(eth0.ifindex, "1:")) == len(
                json.loads(sh("ip netns exec blue tc -j filter show dev eth0 parent 1:")))
