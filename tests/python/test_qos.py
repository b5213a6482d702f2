"""QoS counters of one object and the report over VRFs, against tc."""
import json
import re

import pytest

import nlapi
from conftest import sh

SEND = "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); " \
       "[s.sendto(b'x' * 200, ('192.0.2.2', 9)) for _ in range(10)]"


@pytest.fixture
def shaped():
    """eth1 of the default VRF under an HTB qdisc 1: with class 1:10 and a u32 filter 800::800
    (its counters kept by a mirred action), ten datagrams sent through them; VRF blue's eth0 with a
    qdisc of its own. No IPv6: its own packets (solicitations, reports) would move the counters
    between two readings."""
    sh(f"""
    sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    ip netns add blue
    ip netns exec blue sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    ip link add eth1 type veth peer name eth0 netns blue
    ip link set eth1 up && ip -n blue link set eth0 up
    ip addr add 192.0.2.1/24 dev eth1
    ip neigh add 192.0.2.2 lladdr 02:00:00:00:00:02 dev eth1 nud permanent
    tc qdisc add dev eth1 root handle 1: htb default 10
    tc class add dev eth1 parent 1: classid 1:10 htb rate 100mbit
    tc filter add dev eth1 parent 1: protocol ip prio 1 handle 800::800 u32 match ip dst 192.0.2.0/24 \\
        flowid 1:10 action mirred egress mirror dev lo
    ip netns exec blue tc qdisc add dev eth0 root handle 1: htb
    /usr/bin/python3 -c "{SEND}"
    """)


def tc_sent(kind, handle):
    """(bytes, packets, drops) of a qdisc or class as tc -s prints them."""
    text = sh(f"tc -s {kind} show dev eth1")
    block = text[text.index(f"{kind} htb {handle}"):]
    sent = re.search(r"Sent (\d+) bytes (\d+) pkt \(dropped (\d+)", block)
    return tuple(int(n) for n in sent.groups())


def test_counters_of_one_qdisc_and_one_class_equal_tc(shaped):
    qdisc = nlapi.get_qdisc_stat("eth1", "1:")
    assert qdisc == nlapi.QdiscStat(*tc_sent("qdisc", "1:")) and qdisc.packets >= 10
    assert nlapi.get_class_stat("eth1", 0x10010) == nlapi.QdiscStat(*tc_sent("class", "1:10"))
    with pytest.raises(nlapi.NlapiError) as missing:
        nlapi.get_class_stat("eth1", "1:99")
    assert missing.value.function == "nlapi_get_class_stat" and missing.value.reason


def test_a_report_over_vrfs_fills_what_it_finds_and_says_what_it_does_not(shaped):
    report = nlapi.AllQos()
    eth1 = report.add_entry("1", "eth1")
    policy = eth1.add_policy("1:")
    cls = eth1.add_class("1:10")
    lost = eth1.add_class("1:99")
    app = eth1.add_classifier("app", "1:", "800::800")
    acl = eth1.add_acl([("1:", "800::800"), ("1:", "800::801")])
    blue = report.add_entry("blue", "eth0")
    blue_policy = blue.add_policy("1:")
    unread = report.add_entry("blue", "eth9")
    unread_policy = unread.add_policy("1:")
    for _ in range(2):  # a report is read again and again
        assert nlapi.get_qos_statistic_from_all_namespaces(report) == 2
        assert (report.done_count, eth1.done, blue.done, unread.done) == (2, True, True, False)
        assert (policy.bytes, policy.packets, policy.drops) == tc_sent("qdisc", "1:")
        assert (cls.bytes, cls.packets, cls.drops) == tc_sent("class", "1:10")
        filters = json.loads(sh("tc -s -j filter show dev eth1 parent 1:"))
        action = next(f for f in filters if f.get("options", {}).get("fh") == "800::800")["options"]["actions"][0]
        assert (app.bytes, app.packets) == (action["stats"]["bytes"], action["stats"]["packets"]) and app.packets >= 10
        assert acl.rule[0].packets == app.packets and not acl.rule[1].found
        assert blue_policy.found and blue_policy.packets == 0
        assert not lost.found and lost.bytes is None and not unread_policy.found
    # A name that is no VRF is a VRF the walk cannot enter: it fails as a whole (the unread entry
    # makes it visit every VRF), what was read in the report all the same.
    sh("touch /var/run/netns/stale")
    with pytest.raises(nlapi.NlapiError) as failed:
        nlapi.get_qos_statistic_from_all_namespaces(report)
    assert failed.value.partial is report and eth1.done and policy.found and not unread.done
    assert "cannot set 'stale' namespace" in failed.value.reason


def test_a_report_that_does_not_fit_is_refused_before_anything_is_read():
    entry = nlapi.Qos("1", "lo", policy=[nlapi.QosStat(0x10000)] * (nlapi.NLAPI_QOS_POLICY_SIZE + 1))
    with pytest.raises(ValueError, match="at most 1024"):
        nlapi.get_qos_statistic_from_all_namespaces([entry])
    with pytest.raises(ValueError):
        nlapi.Qos().add_classifier("app", "1:", "800:1:2:3")
    with pytest.raises(ValueError):
        nlapi.Qos().add_policy("1:10000")
