"""The namespace cache and the interface handles built on it: the configuration calls.

A Cache holds, for every VRF it was used in (at most 33: the default VRF "1" and 32 others), a
descriptor of its namespace and a netlink and an ioctl socket made inside it; an Interface names
one interface of one VRF and carries its VRF's socket and its index. Configuration calls send on
those sockets and never move the thread.

Threads: the library lets one thread at a time use a cache and the handles built on it; the
Cache's lock makes every call on it and its handles take turns, so threads may share one (each
thread of work having its own is faster). After clear() the handles of the cache are of no use
(their sockets are closed): their calls raise until they are made again.
"""
import threading
from contextlib import contextmanager

from . import _args
from ._layout import text
from ._lib import ffi, lib
from ._owned import Owned
from .errors import failure

_NO_LOOKUP = lib.NLAPI_NLIFACE_NO_LOOKUP


class Cache(Owned):
    """The caller's namespace cache (nlapi_cache): initialised on creation, cleared (every
    descriptor closed) by clear(), close() or the end of a with block, and by the garbage
    collector at the latest."""

    def __init__(self):
        self._record = ffi.new("nlapi_cache *")
        self._lock = threading.Lock()
        self._generation = 0  # raised by every clear: a handle of an older one is stale
        self._open = False
        self.init()

    def __del__(self):
        if getattr(self, "_open", False):
            lib.nlapi_cache_clear(self._record)

    def init(self):
        """Empties every slot and opens the default VRF into slot 0 (nlapi_cache_init); the
        cache must be clear (a new Cache is initialised already)."""
        with self._lock:
            if self._open:
                raise RuntimeError("the cache is open: clear it before initialising it again")
            if lib.nlapi_cache_init(self._record) != 0:
                raise failure("nlapi_cache_init")
            self._open = True

    def clear(self):
        """Closes every descriptor of the cache (nlapi_cache_clear); init() makes it usable again,
        but the handles built before stay of no use. A second clear does nothing."""
        with self._lock:
            if not self._open:
                return
            self._open = False
            self._generation += 1
            if lib.nlapi_cache_clear(self._record) != 0:
                raise failure("nlapi_cache_clear")

    close = clear

    def reopen(self):
        """clear() then init(): what a daemon does once a VRF it used was deleted and made
        again (the cache keeps the namespace a name had when it first used it)."""
        self.clear()
        self.init()

    @property
    def closed(self):
        return not self._open

    def _check_open(self):
        if not self._open:
            raise ValueError("the cache is cleared: init() it first")

    def insert_namespace(self, vrf, default=False):
        """Opens the VRF into the first free slot (default: into slot 0, the thread then ends in
        that VRF): the slot index."""
        with self._lock:
            self._check_open()
            flags = lib.NLAPI_CACHE_INSERT_DEFAULT if default else 0
            slot = lib.nlapi_cache_insert_namespace(self._record, _args.name(vrf, "VRF"), flags)
            if slot < 0:
                raise failure("nlapi_cache_insert_namespace")
            return slot

    def _descriptor(self, function, vrf):
        with self._lock:
            self._check_open()
            ffi.errno = 0
            fd = function(self._record, _args.name(vrf, "VRF"))
            if fd < 0:
                raise failure(function.__name__)
            return fd

    def get_namespace_fd(self, vrf):
        """The VRF's namespace descriptor (the cache's: never close it); a VRF not cached yet is
        opened first."""
        return self._descriptor(lib.nlapi_cache_get_namespace_fd, vrf)

    def get_netlink_fd(self, vrf):
        """The VRF's NETLINK_ROUTE socket (the cache's)."""
        return self._descriptor(lib.nlapi_cache_get_netlink_fd, vrf)

    def get_ioctl_fd(self, vrf):
        """The VRF's AF_INET datagram socket (the cache's)."""
        return self._descriptor(lib.nlapi_cache_get_ioctl_fd, vrf)

    @property
    def slots(self):
        """The slots in use: {slot: (vrf, namespace_fd, netlink_fd, ioctl_fd)}."""
        with self._lock:
            record = self._record
            return {i: (text(ffi.buffer(record.vrfs[i])[:]), record.namespace_fd[i], record.netlink_fd[i],
                        record.ioctl_fd[i])
                    for i in range(lib.NLAPI_CACHE_VRFS_SIZE) if record.vrfs[i][0] != b"\0"}

    def interface(self, ifname, vrf="1", lookup=True):
        """The handle of interface ifname of VRF vrf (nlapi_nliface_init); lookup=False does not
        look its index up (for an interface still to be made)."""
        return Interface(self, ifname, vrf, lookup)


def _prefix_call(function, doc):
    """A handle's method that adds or removes an address with this call of the library."""
    def call(self, prefix):
        self._call(function, _args.ip_prefix(prefix))
    call.__name__ = function.__name__[len("nlapi_interface_"):]
    call.__doc__ = doc
    return call


class Interface:
    """An interface of one VRF as the configuration calls take it (nlapi_nliface). An interface
    that does not exist is no failure: the handle then holds no index (exists is False), and
    every call that needs one raises. The calls that create, remove or move the interface keep the
    handle up to date."""

    def __init__(self, cache, ifname, vrf="1", lookup=True):
        self.cache = cache  # the handle's cache must outlive it: the handle holds it
        self._record = ffi.new("nlapi_nliface *")
        with cache._lock:
            cache._check_open()
            self._generation = cache._generation
            ffi.errno = 0
            if lib.nlapi_nliface_init(self._record, 0 if lookup else _NO_LOOKUP, _args.name(ifname, "interface name"),
                                      _args.name(vrf, "VRF"), cache._record) != 0:
                raise failure("nlapi_nliface_init")

    def __repr__(self):
        return f"<nlapi.Interface {self.ifname} of VRF {self.vrf}, index {self.ifindex}>"

    def _check_current(self):
        if self._generation != self.cache._generation or not self.cache._open:
            raise ValueError(f"the handle of {self.ifname} was made on the cache before it was cleared: make it again")

    def _call(self, function, *args):
        """One call of the library on the handle, in turn with the cache's other calls."""
        with self.cache._lock:
            self._check_current()
            ffi.errno = 0
            if function(self._record, *args) != 0:
                raise failure(function.__name__)

    @property
    def fd(self):
        """The netlink socket of the interface's VRF (the cache's)."""
        return self._record.fd

    @property
    def ifindex(self):
        """The index in its VRF, -1 when there is none."""
        return self._record.ifindex

    @property
    def ifname(self):
        return text(ffi.buffer(self._record.ifname)[:])

    @property
    def vrf(self):
        return text(ffi.buffer(self._record.vrf)[:])

    @property
    def exists(self):
        """Whether the handle holds an index (nlapi_nliface_is_exist)."""
        with self.cache._lock:
            return lib.nlapi_nliface_is_exist(self._record) == 1

    @property
    def vrf_changed(self):
        """Whether the interface was moved into another VRF (nlapi_nliface_vrf_is_changed)."""
        with self.cache._lock:
            return lib.nlapi_nliface_vrf_is_changed(self._record) == 1

    def set_mtu(self, mtu):
        self._call(lib.nlapi_interface_set_mtu, mtu)

    def set_shutdown(self, shutdown):
        """True: administratively down; False: up (only IFF_UP changes)."""
        self._call(lib.nlapi_interface_set_shutdown, 1 if shutdown else 0)

    def set_group(self, group):
        """The interface group (a security zone's number)."""
        self._call(lib.nlapi_interface_set_group, group)

    def set_address(self, mac):
        """The MAC address: "aa:bb:cc:dd:ee:ff" or 6 bytes."""
        self._call(lib.nlapi_interface_set_address, _args.mac(mac))

    def set_name_alias(self, alias):
        """The alias (at most 48 bytes); "" removes it."""
        self._call(lib.nlapi_interface_set_name_alias, _args.name(alias, "alias"))

    address_add = _prefix_call(lib.nlapi_interface_address_add, """Adds an address with its prefix length:
        "192.0.2.1/24", "2001:db8::1/64", an ipaddress interface or network, or (address, length). One the
        interface has already: EEXIST.""")
    address_del = _prefix_call(lib.nlapi_interface_address_del, """Removes an address (nothing once the
        handle's interface was moved).""")
    ipv4_address_add = _prefix_call(lib.nlapi_interface_ipv4_address_add, "address_add's IPv4 request.")
    ipv6_address_add = _prefix_call(lib.nlapi_interface_ipv6_address_add, "address_add's IPv6 request.")
    ipv4_address_del = _prefix_call(lib.nlapi_interface_ipv4_address_del, "address_del's IPv4 request.")
    ipv6_address_del = _prefix_call(lib.nlapi_interface_ipv6_address_del, "address_del's IPv6 request.")

    def addresses_clear(self, version):
        """Removes every address of IP version 4 or 6."""
        self._call(lib.nlapi_interface_addresses_clear, _args.ip_version(version))

    def create_sub(self, parent_vrf="1"):
        """Creates the VLAN the handle names, PARENT.ID with ID in hexadecimal ("eth0.64" is VLAN
        100), beside PARENT in parent_vrf and moved into the handle's VRF; make the handle with
        lookup=False."""
        self._call(lib.nlapi_create_interface_sub, _args.name(parent_vrf, "VRF"))

    def create_qinq(self, parent_vrf="1"):
        """The same as create_sub (an 802.1Q VLAN as well)."""
        self._call(lib.nlapi_create_interface_qinq, _args.name(parent_vrf, "VRF"))

    def remove(self):
        """Deletes the interface; the handle holds no index afterwards, whatever the kernel said."""
        self._call(lib.nlapi_remove_interface)

    def neightbl_set_base_reachable_time(self, milliseconds, version):
        """The base reachable time of the interface's ARP (version 4) or ND (6) table."""
        self._call(lib.nlapi_interface_neightbl_set_base_reachable_time, milliseconds, _args.ip_version(version))

    def set_net_namespace(self, vrf):
        """Moves the interface into VRF vrf; the handle follows it (vrf, fd, ifindex,
        vrf_changed). On failure the handle may be half moved: make it again."""
        self._call(lib.nlapi_interface_set_net_namespace, _args.name(vrf, "VRF"))

    def join_interface_vrf(self):
        """Moves the calling thread's network and mount namespace into the handle's VRF."""
        self._call(lib.nlapi_join_interface_vrf)

    def join_default_vrf(self):
        """Moves the calling thread back to the default VRF."""
        self._call(lib.nlapi_join_default_vrf)

    @contextmanager
    def joined(self):
        """The calling thread in the handle's VRF for the block, back in the default VRF after it
        (the single-namespace queries then read that VRF)."""
        self.join_interface_vrf()
        try:
            yield self
        finally:
            self.join_default_vrf()


def set_namespace_fd(fd):
    """setns(fd, 0): the calling thread joins the namespace of fd (of any kind)."""
    ffi.errno = 0
    if lib.nlapi_set_namespace_fd(fd) != 0:
        raise failure("nlapi_set_namespace_fd")
