"""The tunnel queries and the switch ports, against ip, wg and bridge (the VM tier's kernel has
L2TP, WireGuard, bonds and VLAN-filtering bridges)."""
import base64
import ipaddress
import json
import socket
import threading

import pytest

import nlapi
from conftest import ip_json, needs, sh


def test_tunnel_queries_of_an_interface_that_is_none_raise():
    for query, name in ((nlapi.l2tp_query_iface, "nlapi_l2tp_query_iface"),
                        (nlapi.wireguard_get_iface, "nlapi_wireguard_get_iface")):
        with pytest.raises(nlapi.NlapiError) as failed:
            query("nosuch0")
        assert failed.value.function == name


@needs("l2tp")
def test_the_l2tp_query_gives_the_tunnels_ends_from_any_thread():
    sh("""
    ip l2tp add tunnel tunnel_id 3 peer_tunnel_id 4 encap udp local 127.0.0.1 remote 127.0.0.2 udp_sport 5000 udp_dport 5001
    ip l2tp add session name l2tpeth0 tunnel_id 3 session_id 5 peer_session_id 6
    """)
    ends = []
    threads = [threading.Thread(target=lambda: ends.append(nlapi.l2tp_query_iface("l2tpeth0"))) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert ends == [(ipaddress.IPv4Address("127.0.0.1"), ipaddress.IPv4Address("127.0.0.2"))] * 4


@needs("wireguard")
def test_a_wireguard_device_of_a_vrf_equals_wg():
    sh("""
    ip netns add blue
    ip -n blue link add wg0 type wireguard
    (umask 077 && wg genkey > /run/wg0.key)
    wg genkey | wg pubkey > /run/peer.pub
    ip netns exec blue wg set wg0 listen-port 51820 private-key /run/wg0.key \
        peer "$(cat /run/peer.pub)" allowed-ips 10.0.0.0/24,2001:db8::/64
    """)
    with nlapi.Cache() as cache, cache.interface("wg0", "blue").joined():
        device = nlapi.wireguard_get_iface("wg0")
        dump = sh("wg show wg0 dump").split("\n")
    own = dump[0].split("\t")
    index = ip_json("link show wg0", "blue")[0]["ifindex"]
    assert (device.ifname, device.listen_port, device.ifindex) == ("wg0", 51820, index)
    assert base64.b64encode(device.public_key).decode() == own[1]
    [peer] = device.peers
    assert base64.b64encode(peer.public_key).decode() == dump[1].split("\t")[0]
    assert {(a.family, str(a.ip), a.cidr) for a in peer.allowedips} == {
        (socket.AF_INET, "10.0.0.0", 24), (socket.AF_INET6, "2001:db8::", 64)}
    assert peer.last_handshake_time == nlapi.WgTimespec(0, 0) and (peer.rx_bytes, peer.tx_bytes) == (0, 0)


@needs("vlan_bridge", "bond")
def test_switch_ports_and_port_channels_equal_bridges_vlans():
    sh("""
    ip link add br0 type bridge vlan_filtering 1
    ip link add swp1 type dummy
    ip link set swp1 master br0
    bridge vlan add dev swp1 vid 10
    bridge vlan add dev swp1 vid 20 pvid untagged
    ip link add po1 type bond
    ip link add swp2 type dummy
    ip link set swp2 master po1
    ip link set po1 master br0
    bridge vlan add dev po1 vid 30
    """)
    ports = {(p.desc.type, p.desc.number): p for p in nlapi.switchport_get_cfg()}
    port, channel = nlapi.KOVRCONFIG_IFACE_TYPE_PORT, nlapi.KOVRCONFIG_IFACE_TYPE_PORT_CHANNEL
    assert set(ports) == {(port, 1), (channel, 1), (port, 2)}
    shown = {entry["ifname"]: entry["vlans"] for entry in json.loads(sh("bridge -j vlan show"))}
    for (kind, number), record in ports.items():
        name = "swp2" if (kind, number) == (port, 2) else ("po" if kind == channel else "swp") + str(number)
        vlans = shown["po1" if name == "swp2" else name]  # a bonded member gets its channel's VLANs
        assert record.tagged == {v["vlan"] for v in vlans if "Egress Untagged" not in v.get("flags", [])}
        assert record.untagged == {v["vlan"] for v in vlans if "Egress Untagged" in v.get("flags", [])}
        assert record.pvid == next(v["vlan"] for v in vlans if "PVID" in v.get("flags", []))
    assert ports[(port, 1)].tagged == {10} and ports[(port, 1)].untagged == {1, 20} and ports[(port, 1)].pvid == 20

