"""The tunnel queries over generic netlink: an L2TP session's tunnel, a WireGuard device.

Both ask the calling thread's namespace. Their callers must take turns (the L2TP query keeps one
socket for the process, bound to the namespace of its first successful call; the WireGuard query
keeps the right to a handle of the process): the binding holds a lock of its own around each, so
Python threads may call them at will.
"""
import ipaddress
import socket
import threading

from . import _args
from ._layout import ip_address, text
from ._lib import ffi, lib
from .errors import failure
from .records import WgAllowedIp, WgDevice, WgPeer, WgTimespec

_l2tp_lock = threading.Lock()
_wireguard_lock = threading.Lock()


def _address(record):
    return ip_address(record.version, ffi.buffer(record.addr)[:])


def l2tp_query_iface(ifname):
    """The (local, peer) addresses of the L2TP tunnel that carries the session interface ifname;
    an end the tunnel reports no address for is None."""
    local = ffi.new("network_ip_address *")
    peer = ffi.new("network_ip_address *")
    with _l2tp_lock:
        ffi.errno = 0
        if lib.nlapi_l2tp_query_iface(_args.name(ifname, "interface name"), local, peer) != 0:
            raise failure("nlapi_l2tp_query_iface")
    return _address(local), _address(peer)


def _allowed_ip(record):
    raw = ffi.buffer(record.ip)[:]
    ip = ipaddress.IPv4Address(raw[:4]) if record.family == socket.AF_INET else ipaddress.IPv6Address(raw[:16])
    return WgAllowedIp(record.family, ip, record.cidr)


def _peer(record):
    allowed = []
    item = record.first_allowedip
    while item != ffi.NULL:
        allowed.append(_allowed_ip(item))
        item = item.next_allowedip
    handshake = record.last_handshake_time
    return WgPeer(record.flags, ffi.buffer(record.public_key)[:], ffi.buffer(record.preshared_key)[:],
                  ffi.buffer(record.endpoint)[:], WgTimespec(handshake.tv_sec, handshake.tv_nsec), record.rx_bytes,
                  record.tx_bytes, record.persistent_keepalive_interval, record.peer_attr11, allowed)


def wireguard_get_iface(ifname):
    """The WireGuard device ifname of the thread's namespace with its peers (those of the
    answer's first message). The library's peer and allowed-IP records are freed before it
    returns."""
    device = ffi.new("nlapi_wg_device *")
    with _wireguard_lock:
        ffi.errno = 0
        rc = lib.nlapi_wireguard_get_iface(_args.name(ifname, "interface name"), device)
        error = failure("nlapi_wireguard_get_iface") if rc != 0 else None  # read before the free
    try:
        if error is not None:
            raise error
        peers = []
        peer = device.first_peer
        while peer != ffi.NULL:
            peers.append(_peer(peer))
            peer = peer.next_peer
        return WgDevice(text(ffi.buffer(device.ifname)[:]), device.ifindex, device.flags,
                        ffi.buffer(device.public_key)[:], ffi.buffer(device.private_key)[:], device.fwmark,
                        device.listen_port, peers)
    finally:
        lib.nlapi_wg_device_free(device)


__all__ = ["l2tp_query_iface", "wireguard_get_iface"]
