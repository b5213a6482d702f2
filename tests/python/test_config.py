"""The configuration calls change what ip shows; a refused call raises with the kernel's words;
the cache, its handles and the thread's namespace behave as a long-running daemon needs."""
import errno
import faulthandler
import os
import socket
import struct
import threading

import pytest

import nlapi
from conftest import ip_json, needs, sh, thread_namespace


@pytest.fixture
def blue():
    """VRF blue with eth0, whose peer eth1 is in the default VRF; a cache and eth0's handle. The
    cases of a table share a sandbox: each removes what it made."""
    sh("ip netns add blue && ip link add eth1 type veth peer name eth0 netns blue")
    with nlapi.Cache() as cache:
        yield cache.interface("eth0", "blue")
    sh("ip link del eth1 2>/dev/null || ip -n blue link del eth1 2>/dev/null || true; ip netns del blue")


def link(vrf="blue", name="eth0"):
    return ip_json(f"-d link show {name}", vrf)[0]


def addresses(version, vrf="blue", name="eth0"):
    family = "inet" if version == 4 else "inet6"
    return {(a["local"], a["prefixlen"]) for a in ip_json(f"addr show {name}", vrf)[0]["addr_info"]
            if a["family"] == family and a.get("scope") != "link"}


# Each call and what ip shows after it.
CALLS = [
    ("mtu", lambda h: h.set_mtu(1400), lambda: link()["mtu"] == 1400),
    ("up", lambda h: h.set_shutdown(False), lambda: "UP" in link()["flags"]),
    ("down", lambda h: (h.set_shutdown(False), h.set_shutdown(True)), lambda: "UP" not in link()["flags"]),
    ("group", lambda h: h.set_group(42), lambda: link()["group"] == "42"),
    ("mac", lambda h: h.set_address("02:00:00:00:00:2a"), lambda: link()["address"] == "02:00:00:00:00:2a"),
    ("mac bytes", lambda h: h.set_address(b"\x02\0\0\0\0\x2b"), lambda: link()["address"] == "02:00:00:00:00:2b"),
    ("alias", lambda h: h.set_name_alias("uplink"), lambda: link()["ifalias"] == "uplink"),
    ("alias removed", lambda h: (h.set_name_alias("uplink"), h.set_name_alias("")), lambda: "ifalias" not in link()),
    ("ipv4", lambda h: h.address_add("192.0.2.1/24"), lambda: addresses(4) == {("192.0.2.1", 24)}),
    ("ipv6", lambda h: h.address_add(("2001:db8::1", 64)), lambda: addresses(6) == {("2001:db8::1", 64)}),
    ("ipv4 form", lambda h: h.ipv4_address_add("198.51.100.1/25"), lambda: addresses(4) == {("198.51.100.1", 25)}),
    ("ipv6 form", lambda h: h.ipv6_address_add("2001:db8:1::1/48"), lambda: addresses(6) == {("2001:db8:1::1", 48)}),
    ("removed", lambda h: (h.address_add("192.0.2.1/24"), h.address_add("198.51.100.1/24"),
                           h.address_del("192.0.2.1/24")),
     lambda: addresses(4) == {("198.51.100.1", 24)}),
    ("ipv6 removed", lambda h: (h.ipv6_address_add("2001:db8::1/64"), h.ipv6_address_del("2001:db8::1/64")),
     lambda: addresses(6) == set()),
    ("cleared", lambda h: (h.address_add("192.0.2.1/24"), h.address_add("192.0.2.2/24"),
                           h.address_add("2001:db8::1/64"), h.addresses_clear(4)),
     lambda: addresses(4) == set() and addresses(6) == {("2001:db8::1", 64)}),
    ("reachable time", lambda h: h.neightbl_set_base_reachable_time(30000, 4),
     lambda: any(t.get("dev") == "eth0" and t["base_reachable"] == 30000
                 for t in ip_json("ntable show dev eth0", "blue"))),
]


@pytest.mark.parametrize("what,call,shown", CALLS, ids=[c[0] for c in CALLS])
def test_configuration_calls_change_what_ip_shows(blue, what, call, shown):
    before = thread_namespace()
    call(blue)
    assert shown(), what
    assert thread_namespace() == before  # configuration never moves the thread


def test_a_moved_interface_is_followed_by_its_handle(blue):
    eth1 = blue.cache.interface("eth1")
    index = eth1.ifindex
    assert (eth1.vrf, eth1.vrf_changed) == ("1", False)
    eth1.set_net_namespace("blue")
    assert (eth1.vrf, eth1.vrf_changed) == ("blue", True) and eth1.ifindex != index
    assert eth1.ifindex == link("blue", "eth1")["ifindex"]
    eth1.set_mtu(1300)
    assert link("blue", "eth1")["mtu"] == 1300
    eth1.remove()
    assert not eth1.exists and eth1.ifindex == -1
    assert "eth1" not in {l["ifname"] for l in ip_json("link show", "blue")}


def test_a_refused_call_raises_with_the_kernels_text(blue, syslog):
    with pytest.raises(nlapi.NlapiError) as refused:
        blue.set_mtu(100000)
    error = refused.value
    assert error.kernel == "mtu greater than device maximum"
    assert (error.errno, error.function) == (errno.EINVAL, "nlapi_interface_set_mtu")
    assert error.reason == "kernel: mtu greater than device maximum\n" \
                           "<nlapi_interface_set_mtu> netlink_send_request_ack failed: Invalid argument"
    assert str(error) == "nlapi_interface_set_mtu failed: " + error.reason
    # The system log has the library's line, never the kernel's.
    assert syslog.read() == [(7, "<nlapi_interface_set_mtu> netlink_send_request_ack failed: Invalid argument")]
    assert nlapi.last_error() == error.reason  # still the thread's until its next call
    blue.set_mtu(1400)
    assert nlapi.last_error() == ""
    with pytest.raises(nlapi.NlapiError) as exists:
        blue.address_add("192.0.2.1/24")
        blue.address_add("192.0.2.1/24")
    assert exists.value.errno == errno.EEXIST


def test_a_check_report_is_raised_and_logged(blue, syslog):
    missing = blue.cache.interface("eth9", "blue")
    assert not missing.exists and missing.ifindex == -1
    with pytest.raises(nlapi.NlapiError) as refused:
        missing.set_mtu(1400)
    report = f"<python3({os.getpid()}):nlapi_interface_set_mtu:552> IS_LT check failed: nliface->ifindex (-1 < 0) !!!"
    assert refused.value.reason == report and refused.value.kernel is None
    assert syslog.read() == [(3, report)]


def test_arguments_the_library_would_misread_are_refused_unsent(blue):
    for bad in (lambda: blue.set_address(b"\x02\0\0"), lambda: blue.set_address("02:00:00:00:00"),
                lambda: blue.set_name_alias("up\0link"), lambda: blue.cache.interface("eth\x000", "blue"),
                lambda: blue.address_add("192.0.2.1/33"), lambda: blue.addresses_clear(5)):
        with pytest.raises(ValueError):
            bad()
    with pytest.raises(OverflowError):
        blue.set_mtu(2 ** 32)
    assert link()["mtu"] == 1500


def test_a_cleared_cache_refuses_its_old_handles_and_reopens_a_remade_vrf(blue):
    cache = blue.cache
    blue.set_mtu(1400)
    assert set(cache.slots) == {0, 1} and cache.slots[1][0] == "blue"
    sh("ip netns del blue && ip netns add blue && ip link add eth2 type veth peer name eth0 netns blue")
    cache.reopen()
    with pytest.raises(ValueError, match="make it again"):
        blue.set_mtu(1450)  # its socket was closed by the clear
    cache.interface("eth0", "blue").set_mtu(1450)
    assert link()["mtu"] == 1450
    cache.clear()
    cache.clear()  # a second clear closes nothing
    with pytest.raises(ValueError):
        cache.interface("eth0", "blue")


def test_a_full_cache_says_so():
    sh("for i in $(seq 1 33); do ip netns add v$i; done")
    with nlapi.Cache() as cache:
        for i in range(1, 33):
            assert cache.insert_namespace(f"v{i}") == i
        with pytest.raises(nlapi.NlapiError) as full:
            cache.insert_namespace("v33")
        assert full.value.function == "nlapi_cache_insert_namespace" and full.value.reason
        assert cache.get_netlink_fd("v32") == cache.slots[32][2]


def test_the_thread_returns_to_the_default_vrf_after_a_join_and_a_failure(blue):
    default = thread_namespace()
    with blue.joined():
        assert thread_namespace() != default
        assert {i.name for i in nlapi.get_interfaces()} == {"lo", "eth0"}
        with pytest.raises(nlapi.NlapiError):
            nlapi.get_qdisc_stat("eth9", "1:")
    assert thread_namespace() == default
    with pytest.raises(ZeroDivisionError), blue.joined():
        1 / 0
    assert thread_namespace() == default
    namespace = blue.cache.get_namespace_fd("blue")
    nlapi.set_namespace_fd(namespace)
    assert thread_namespace() == os.fstat(namespace).st_ino
    nlapi.set_namespace_fd(blue.cache.get_namespace_fd("1"))
    assert thread_namespace() == default


def test_threads_share_a_cache_in_turns(blue):
    """The library lets one thread at a time use a cache; the binding's lock makes them take turns."""
    sh("for i in 0 1 2 3; do ip -n blue link add v$i type veth peer name w$i; done")
    handles = [blue.cache.interface(f"v{i}", "blue") for i in range(4)]
    failures = []

    def configure(handle, mtus):
        try:
            for mtu in mtus:
                handle.set_mtu(mtu)
        except Exception as error:
            failures.append(error)

    threads = [threading.Thread(target=configure, args=(h, range(1300 + i, 1500, 4))) for i, h in enumerate(handles)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert [link("blue", f"v{i}")["mtu"] for i in range(4)] == [1496, 1497, 1498, 1499]


def test_a_call_that_waits_on_its_socket_releases_the_gil():
    """netlink_send_request_ack waits for its answer: a Python thread answers it meanwhile, which it
    could not do if the call held the interpreter."""
    faulthandler.dump_traceback_later(60, exit=True)  # a call that held it would hang here for ever
    ours, peer = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    request = struct.pack("=IHHII", 20, 16, 0, 7, 0) + b"\0" * 4  # RTM_NEWLINK

    def answer(code):
        got = peer.recv(1024)
        _, _, flags, seq, _ = struct.unpack_from("=IHHII", got)
        assert flags & 0x4  # NLM_F_ACK
        peer.send(struct.pack("=IHHII", 36, 2, 0, seq, 0) + struct.pack("=i", code) + got[:16])

    for code in (0, -errno.EPERM):
        answerer = threading.Thread(target=answer, args=(code,))
        answerer.start()
        try:
            nlapi.netlink_send_request_ack(ours.fileno(), request)
            assert code == 0
        except nlapi.NlapiError as refused:  # the answer's error, raised
            assert (code, refused.errno) == (-errno.EPERM, errno.EPERM)
        answerer.join()
    faulthandler.cancel_dump_traceback_later()
    with pytest.raises(ValueError):
        nlapi.netlink_send_request_ack(ours.fileno(), struct.pack("=IHHII", 64, 16, 0, 1, 0))  # longer than given


@needs("vlan")
def test_a_vlan_is_made_beside_its_parent_in_another_vrf():
    sh("ip netns add blue && ip link add eth0 type veth peer name eth1")
    with nlapi.Cache() as cache:
        vlan = cache.interface("eth0.64", "blue", lookup=False)
        assert not vlan.exists
        vlan.create_sub("1")
        assert vlan.exists and vlan.ifindex == link("blue", "eth0.64")["ifindex"]
        assert link("blue", "eth0.64")["linkinfo"]["info_data"]["id"] == 100
        qinq = cache.interface("eth0.c8", "blue", lookup=False)
        qinq.create_qinq("1")
        assert link("blue", "eth0.c8")["linkinfo"]["info_data"]["id"] == 200
        qinq.remove()
        assert "eth0.c8" not in {l["ifname"] for l in ip_json("link show", "blue")}


def test_the_logging_functions_write_what_they_are_given(syslog):
    nlapi.log_add(3, "a line of the daemon's: 100% %s %n")
    nlapi.nlapi_log_err(4, "an error line")
    nlapi.nlapi_log_dbg(3, "never written")
    nlapi.nlapi_log_inf(3, "never written")
    assert syslog.read() == [(3, "a line of the daemon's: 100% %s %n"), (4, "an error line")]
    assert nlapi.log_level_state_get(nlapi.NLAPI_LOG_LEVEL_ERRORS) and nlapi.nlapi_log_level_state_get_errors()
    assert not nlapi.log_level_state_get(nlapi.NLAPI_LOG_LEVEL_DEBUG) and not nlapi.nlapi_log_level_state_get_dbgs()
    assert nlapi.nlapi_syslog_use_get() == 1
    with pytest.raises(nlapi.NlapiError):
        nlapi.get_qdisc_stat("eth9", "1:")
    reason = nlapi.last_error()
    nlapi.log_add(6, "a line of its own about the failure")  # neither empties nor adds to the reason
    assert nlapi.last_error() == reason != ""


def test_a_refusal_taken_apart_where_the_library_gives_its_fields(blue):
    with pytest.raises(nlapi.NlapiError) as refused:
        blue.set_mtu(100000)
    failure = refused.value.failure
    if nlapi.Failure is None:
        assert failure is None  # a library without nlapi_last_failure: the reason's text alone
        return
    assert (failure.step, failure.error, failure.kernel) == ("nlapi_interface_set_mtu", errno.EINVAL,
                                                              "mtu greater than device maximum")
    assert failure.text == "netlink_send_request_ack failed: Invalid argument" and failure.check == 0
    with pytest.raises(nlapi.NlapiError) as checked:
        blue.cache.interface("eth9", "blue").set_mtu(1400)
    assert (checked.value.failure.check, checked.value.failure.step) == (552, "nlapi_interface_set_mtu")
    assert checked.value.kernel is None
