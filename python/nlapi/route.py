"""The lower layers: libnl's route socket and caches as the library fills them, and the request
exchange on a netlink socket of the caller's.

A RouteSocket (nlapi_route_connect) lives in the namespace the calling thread was in when it was
made; its caches are libnl's, freed by the binding (nl_cache_put) when closed. Each socket takes
one call at a time (libnl locks none): the socket's lock sees to it.
"""
import struct
import threading

from . import _args
from ._lib import ffi, lib
from ._owned import Owned
from .errors import NlapiError, failure
from .records import ARP, IFACE

_NLMSGHDR = struct.Struct("=IHHII")


class NlCache(Owned):
    """A libnl cache the library filled; len() is the number of its objects."""

    def __init__(self, socket, pointer):
        self._socket = socket  # the cache's objects came through it: keep it open as long
        self._cache = pointer

    def __del__(self):
        if getattr(self, "_cache", ffi.NULL) != ffi.NULL:
            lib.nl_cache_put(self._cache)

    def close(self):
        if self._cache != ffi.NULL:
            lib.nl_cache_put(self._cache)
            self._cache = ffi.NULL

    def _pointer(self):
        if self._cache == ffi.NULL:
            raise ValueError("the cache is closed")
        return self._cache

    def __len__(self):
        return lib.nl_cache_nitems(self._pointer())


class LinkCache(NlCache):
    """The link cache (nlapi_link_alloc_cache)."""

    def interfaces(self):
        """Every link of the cache as an Iface (fill_link_data; vrf ""); the address ioctls of
        tunnel and PPP names ask the thread's namespace."""
        cache = self._pointer()
        records = ffi.new("nlapi_iface[]", max(1, lib.nl_cache_nitems(cache)))
        count = 0
        item = lib.nl_cache_get_first(cache)
        while item != ffi.NULL and count < len(records):
            lib.fill_link_data(ffi.cast("struct rtnl_link *", item), records + count)
            count += 1
            item = lib.nl_cache_get_next(item)
        return IFACE.read_array(records, count)


class RouteSocket(Owned):
    """A connected NETLINK_ROUTE libnl socket of the calling thread's namespace
    (nlapi_route_connect), closed by close() or the end of a with block."""

    def __init__(self):
        out = ffi.new("struct nl_sock **")
        ffi.errno = 0
        if lib.nlapi_route_connect(out) != 0:
            raise failure("nlapi_route_connect")
        self._sock = out[0]
        self._lock = threading.Lock()

    def __del__(self):
        if getattr(self, "_sock", ffi.NULL) != ffi.NULL:
            lib.nl_close(self._sock)
            lib.nl_socket_free(self._sock)

    def close(self):
        with self._lock:
            if self._sock != ffi.NULL:
                lib.nl_close(self._sock)
                lib.nl_socket_free(self._sock)
                self._sock = ffi.NULL

    def _fill(self, function, *args, cls=NlCache):
        out = ffi.new("struct nl_cache **")
        with self._lock:
            if self._sock == ffi.NULL:
                raise ValueError("the socket is closed")
            ffi.errno = 0
            if function(self._sock, *args, out) != 0:
                raise failure(function.__name__)
        return cls(self, out[0])

    def link_cache(self):
        """The link cache (a dump the kernel interrupted is tried again)."""
        return self._fill(lib.nlapi_link_alloc_cache, cls=LinkCache)

    def qdisc_cache(self):
        """The qdisc cache of every interface."""
        return self._fill(lib.nlapi_qdisc_alloc_cache)

    def class_cache(self, ifindex):
        """The classes of one interface."""
        return self._fill(lib.nlapi_class_alloc_cache, ifindex)

    def cls_cache(self, ifindex, parent):
        """The classifiers attached to parent ("1:", or a handle's number) of one interface."""
        return self._fill(lib.nlapi_cls_alloc_cache, ifindex, _args.tc_handle(parent))

    def neighbours(self, link_cache):
        """The neighbour entries of the socket's namespace (libnl's neighbour cache read through
        link_check_arp, the interface names from link_cache); those it passes over are left out."""
        out = ffi.new("struct nl_cache **")
        with self._lock:
            if self._sock == ffi.NULL:
                raise ValueError("the socket is closed")
            code = lib.rtnl_neigh_alloc_cache(self._sock, out)
            if code != 0:
                raise NlapiError("rtnl_neigh_alloc_cache", f"libnl error {-code}")
        try:
            size = max(1, lib.nl_cache_nitems(out[0]))
            arps = ffi.new("nlapi_arp[]", size)
            data = ffi.new("nlapi_arp_data *", {"link_cache": link_cache._pointer(), "arps": arps, "size": size})
            lib.nl_cache_foreach(out[0], ffi.addressof(lib, "link_check_arp"), data)
            return [r for r in ARP.read_array(arps, data.count) if r.ifname]
        finally:
            lib.nl_cache_put(out[0])


def _request(message):
    raw = bytes(message)
    if len(raw) < _NLMSGHDR.size:
        raise ValueError("a netlink request starts with its 16-byte header")
    length = _NLMSGHDR.unpack_from(raw)[0]
    if length > len(raw):
        raise ValueError(f"the header's nlmsg_len {length} is past the message's {len(raw)} bytes")
    return ffi.new("char[]", raw)


def netlink_send_request(fd, message):
    """Sends the netlink message (bytes, its header's nlmsg_len long) on fd, asking for no
    acknowledgement; an error answer stays queued until netlink_send_request_ack discards it."""
    request = _request(message)
    ffi.errno = 0
    if lib.netlink_send_request(fd, ffi.cast("struct nlmsghdr *", request)) != 0:
        raise failure("netlink_send_request")


def netlink_send_request_ack(fd, message):
    """Sends the message with NLM_F_ACK and takes the next datagram on fd as its answer (answers
    queued before are discarded): returns once the kernel acknowledged it, else raises with the
    kernel's refusal (its code in errno)."""
    request = _request(message)
    errbuf = ffi.new("char[1024]")
    ffi.errno = 0
    if lib.netlink_send_request_ack(fd, ffi.cast("struct nlmsghdr *", request), errbuf, len(errbuf)) != 0:
        error = failure("netlink_send_request_ack")
        if not error.reason:
            error.reason = ffi.string(errbuf).decode("utf-8", "replace")
        raise error


__all__ = ["RouteSocket", "NlCache", "LinkCache", "netlink_send_request", "netlink_send_request_ack"]
