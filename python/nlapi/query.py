"""The listings and lookups: interfaces with their counters, neighbours, security zones, the
address list, switch ports, the VRFs.

The listings over VRFs (a vrf of None: every VRF named under /var/run/netns/) visit each VRF
with the calling thread and leave it in the default VRF; the others read the namespace the
calling thread is in (Interface.joined() moves it for a block). Each call fills records of its
own: threads may list at the same time.
"""
import errno
import ipaddress
import os
import socket
import struct

from . import _args
from ._layout import text
from ._lib import ffi, lib
from ._memory import Reused, zeroed
from .errors import NlapiError, failure
from .records import (ARP, IF_NETSTAT, IFACE, VRF, IfaceDesc, Ifaddr, IfNetstat, LinkAddress, LinkStats, Switchport,
                      Zone)

_IFACES_SIZE = lib.NLAPI_IFACES_SIZE
_IFACES = Reused("nlapi_ifaces")
_IFACES_COUNT = ffi.offsetof("nlapi_ifaces", "count")


def _interfaces(function, *args):
    with _IFACES.use() as (ifaces, written):
        ffi.errno = 0
        links = function(ifaces, *args)
        error = failure(function.__name__) if links < 0 else None  # read before anything else
        count = max(0, min(ifaces.count, _IFACES_SIZE))
        # The library writes the records it appends and the count: one record more, to be sure.
        written(0, min(count + 1, _IFACES_SIZE) * IFACE.size)
        written(_IFACES_COUNT, ffi.sizeof("int"))
        records = IFACE.read_array(ifaces.iface, count)
    if error is not None:
        error.partial = records
        raise error
    if links > len(records):
        raise NlapiError(function.__name__, f"{links} links, more than the {_IFACES_SIZE} the list holds",
                         partial=records)
    return records


def get_interfaces():
    """The interfaces of the calling thread's namespace (their vrf is "")."""
    return _interfaces(lib.nlapi_get_interfaces)


def get_interfaces_composition(vrf=None):
    """The interfaces of VRF vrf, or with None of every VRF under /var/run/netns/ (the default VRF
    only when it has an entry there), each tagged with its VRF. A walk over every VRF fails as a
    whole when one VRF cannot be entered or read: the NlapiError's partial holds what the VRFs
    before it gave."""
    return _interfaces(lib.nlapi_get_interfaces_composition, _args.optional_name(vrf, "VRF"))


def get_interface_by_name(name):
    """The interface of the calling thread's namespace named name (vrf ""), None when there is
    none."""
    record = ffi.new("nlapi_iface *")
    ffi.errno = 0
    if lib.nlapi_get_interface_by_name(_args.name(name, "interface name"), record) != 0:
        error = failure("nlapi_get_interface_by_name")
        if not error.reason:
            return None  # not found: the library writes nothing
        raise error
    return IFACE.read(record)


def _address_lookup(function, ifname):
    address = ffi.new("uint32_t *")
    ffi.errno = 0
    if function(_args.name(ifname, "interface name"), address) != 0:
        error = failure(function.__name__)
        if error.reason or error.errno not in (None, errno.ENODEV, errno.EADDRNOTAVAIL):  # there is none
            raise error
        return None
    return ipaddress.IPv4Address(ffi.buffer(address)[:])


def get_peer_address_by_interface_name(ifname):
    """The IPv4 peer address (SIOCGIFDSTADDR) of an interface of the thread's namespace, None when
    it has none or there is no such interface."""
    return _address_lookup(lib.nlapi_get_peer_address_by_interface_name, ifname)


def get_inet_address_by_interface_name(ifname):
    """The IPv4 address (SIOCGIFADDR) of an interface of the thread's namespace, or None."""
    return _address_lookup(lib.nlapi_get_inet_address_by_interface_name, ifname)


def get_arps_composition(vrf=None):
    """The neighbour entries of VRF vrf, or with None of every VRF under /var/run/netns/ (a walk
    that fails as get_interfaces_composition's does)."""
    with zeroed("nlapi_arp", lib.NLAPI_ARPS_SIZE) as arps:
        ffi.errno = 0
        entries = lib.nlapi_get_arps_composition(arps, _args.optional_name(vrf, "VRF"))
        error = failure("nlapi_get_arps_composition") if entries < 0 else None
        # Positions of entries the library passed over stay empty: no name.
        records = [r for r in ARP.read_array(arps, lib.NLAPI_ARPS_SIZE if entries < 0 else
                                             min(entries, lib.NLAPI_ARPS_SIZE)) if r.ifname]
    if error is not None:
        error.partial = records
        raise error
    return records


def delete_neighbors(arps):
    """Deletes the neighbour entries of the records (Arp, by ip and ifname; their vrf is not read)
    in the thread's namespace; at the first failure those before stay deleted."""
    arps = list(arps)
    if not arps:
        return
    records = ffi.new("nlapi_arp[]", len(arps))
    for record, arp in zip(records, arps):
        ifname = _args.name(arp.ifname, "interface name")
        if len(ifname) >= len(record.ifname):
            raise ValueError(f"interface name {arp.ifname!r} is longer than the record holds")
        record.ifname = ifname
        address = ipaddress.ip_address(arp.ip)
        record.ip.version = _args.IP_VERSIONS[address.version]
        ffi.memmove(record.ip.addr, address.packed, len(address.packed))
    ffi.errno = 0
    if lib.nlapi_delete_neighbors(records, len(arps)) != 0:
        raise failure("nlapi_delete_neighbors")


def _zones(function):
    with zeroed("nlapi_zones") as zones:
        ffi.errno = 0
        count = function(zones)
        error = failure(function.__name__) if count < 0 else None
        records = []
        for z in range(max(0, min(zones.count, lib.NLAPI_ZONES_SIZE))):
            zone = zones.zone[z]
            names = ffi.buffer(zone.ifaces, min(zone.count, lib.NLAPI_ZONE_IFACES_SIZE) * 32)
            ifaces = tuple(text(names[i:i + 32]) for i in range(0, len(names), 32))
            records.append(Zone(os.fsdecode(ffi.string(zone.name)), zone.group, ifaces))
    if error is not None:
        error.partial = records
        raise error
    return records


def get_zones_composition_all():
    """The security zones (named groups of /etc/iproute2/group) with the interfaces of the
    thread's namespace."""
    return _zones(lib.nlapi_get_zones_composition_all)


def get_zones_composition_from_all_namespaces():
    """The security zones with the interfaces of the thread's namespace and of every other VRF
    (without their VRF); a walk that fails as a whole when one VRF cannot be read."""
    return _zones(lib.nlapi_get_zones_composition_from_all_namespaces)


def _netstat(stats):
    record = ffi.new("nlapi_if_netstat *")
    if not isinstance(stats, IfNetstat):
        stats = IfNetstat(*stats)
    for name, value in zip(stats._fields, stats):
        setattr(record, name, value % (1 << 64))
    return record


def _arithmetic(function, a, b):
    result = ffi.new("nlapi_if_netstat *")
    if function(result, _netstat(a), _netstat(b)) == ffi.NULL:
        raise failure(function.__name__)
    return IF_NETSTAT.read(result)


def if_netstat_add(a, b):
    """a + b, counter by counter modulo 2**64 (nlapi_if_netstat_add)."""
    return _arithmetic(lib.nlapi_if_netstat_add, a, b)


def if_netstat_sub(a, b):
    """a - b, counter by counter modulo 2**64 (nlapi_if_netstat_sub): the traffic between two
    readings, also across a counter's wrap."""
    return _arithmetic(lib.nlapi_if_netstat_sub, a, b)


IfNetstat.__add__ = if_netstat_add
IfNetstat.__sub__ = if_netstat_sub


def _vlans(bits):
    """A VLAN bit set (VLAN v is bit v - 1) as the frozenset of its VLANs."""
    raw = int.from_bytes(ffi.buffer(bits.bits), "little")
    vlans = []
    while raw:
        low = raw & -raw
        vlan = low.bit_length()
        if vlan > lib.NLAPI_SWITCHPORT_VLAN_BITS:
            break
        vlans.append(vlan)
        raw ^= low
    return frozenset(vlans)


def switchport_get_cfg():
    """The switch ports and port channels of the bridge in the thread's namespace with their
    VLANs (bonded members of a listed port channel get its VLANs); at most 20."""
    ports = ffi.new("nlapi_switchports *")
    ffi.errno = 0
    rc = lib.nlapi_switchport_get_cfg(ports)
    error = failure("nlapi_switchport_get_cfg") if rc != 0 else None
    records = []
    for i in range(max(0, min(ports.count, lib.NLAPI_SWITCHPORTS_SIZE))):
        port = ports.port[i]
        records.append(Switchport(IfaceDesc(port.desc.type, port.desc.number, port.desc.sub), port.in_use,
                                  port.in_use_flag, port.pvid, _vlans(port.tagged), _vlans(port.untagged)))
    if error is not None:
        error.partial = records
        raise error
    return records


_SOCKADDR_LL = struct.Struct("=HHiHBB")
_LINK_STATS = struct.Struct(f"={len(LinkStats._fields)}I")


def _sockaddr(pointer):
    """A struct sockaddr as an ipaddress object or LinkAddress, None for a null one."""
    if pointer == ffi.NULL:
        return None
    family = pointer.sa_family
    if family == socket.AF_INET:
        return ipaddress.IPv4Address(ffi.buffer(ffi.cast("char *", pointer) + 4, 4)[:])
    if family == socket.AF_INET6:
        raw = ffi.buffer(ffi.cast("char *", pointer), 28)[:]
        address = ipaddress.IPv6Address(raw[8:24])
        scope = int.from_bytes(raw[24:28], "little")
        return ipaddress.IPv6Address(f"{address}%{scope}") if scope and address.is_link_local else address
    if family == socket.AF_PACKET:
        raw = ffi.buffer(ffi.cast("char *", pointer), _SOCKADDR_LL.size)[:]
        _, _, ifindex, hatype, _, halen = _SOCKADDR_LL.unpack(raw)
        return LinkAddress(ifindex, hatype, ffi.buffer(ffi.cast("char *", pointer) + _SOCKADDR_LL.size, halen)[:])
    return None


def getifaddrs():
    """The address list of the thread's namespace as the C library's getifaddrs gives it (links
    first, then addresses), a list of Ifaddr; the library's list is freed before it returns."""
    head = ffi.new("struct ifaddrs **")
    ffi.errno = 0
    if lib.nlapi_getifaddrs(head) != 0:
        raise failure("nlapi_getifaddrs")
    entries = []
    try:
        entry = head[0]
        while entry != ffi.NULL:
            flags = entry.ifa_flags
            other = _sockaddr(entry.ifa_ifu.ifu_broadaddr)
            address = _sockaddr(entry.ifa_addr)
            data = None
            if entry.ifa_data != ffi.NULL and isinstance(address, LinkAddress):
                data = LinkStats(*_LINK_STATS.unpack(ffi.buffer(entry.ifa_data, _LINK_STATS.size)))
            point_to_point = flags & 0x10  # IFF_POINTOPOINT: the union holds the peer
            entries.append(Ifaddr(os.fsdecode(ffi.string(entry.ifa_name)), flags, address, _sockaddr(entry.ifa_netmask),
                                  None if point_to_point else other, other if point_to_point else None, data))
            entry = entry.ifa_next
    finally:
        lib.nlapi_freeifaddrs(head[0])
    return entries


def _natural_key(name):
    """The tools' order of VRF names: runs of digits by their value ("2" before "10"; of equal
    values the one with fewer leading zeros first), every other byte by its value."""
    key = []
    raw = os.fsencode(name)
    i = 0
    while i < len(raw):
        if 0x30 <= raw[i] <= 0x39:
            end = i
            while end < len(raw) and 0x30 <= raw[end] <= 0x39:
                end += 1
            key.append((0x30, int(raw[i:end]), end - i))
            i = end
        else:
            key.append((raw[i], 0, 0))
            i += 1
    return key


def get_vrfs():
    """The VRFs as the machine has them now (nlapi_get_vrfs), in the tools' order: "1", then every
    regular file of /var/run/netns/, each a Vrf record saying whether it is a network namespace now
    and, when not, why."""
    size = 64
    while True:
        records = ffi.new("nlapi_vrf[]", size)
        ffi.errno = 0
        count = lib.nlapi_get_vrfs(records, size)
        if count < 0:
            raise failure("nlapi_get_vrfs")
        if count <= size:
            return VRF.read_array(records, count)
        size = count  # more came meanwhile than the array held: again, with room for them


def get_vrf(vrf):
    """The state of one VRF name (nlapi_get_vrf), a Vrf record."""
    record = ffi.new("nlapi_vrf *")
    ffi.errno = 0
    if lib.nlapi_get_vrf(_args.name(vrf, "VRF"), record) != 0:
        raise failure("nlapi_get_vrf")
    return VRF.read(record)


def vrfs(netns_dir="/var/run/netns"):
    """The VRF names of this machine in the tools' order: the default VRF "1", then the entries
    of /var/run/netns/ (regular files: the namespaces' mount points; the default VRF's own entry,
    if any, not repeated) in natural order, whether each is a network namespace now or not
    (get_vrfs() says)."""
    if VRF is not None and netns_dir == "/var/run/netns":
        return [v.name for v in get_vrfs()]
    default = os.stat(f"/proc/{os.getpid()}/ns/net")
    names = []
    try:
        with os.scandir(netns_dir) as entries:
            for entry in entries:
                if not entry.is_file(follow_symlinks=False):
                    continue
                try:
                    named = os.stat(entry.path)
                except OSError:
                    named = None
                if named is None or (named.st_dev, named.st_ino) != (default.st_dev, default.st_ino):
                    names.append(entry.name)
    except FileNotFoundError:
        pass
    return ["1"] + sorted(names, key=_natural_key)


__all__ = ["get_interfaces", "get_interfaces_composition", "get_interface_by_name",
           "get_peer_address_by_interface_name", "get_inet_address_by_interface_name", "get_arps_composition",
           "delete_neighbors", "get_zones_composition_all", "get_zones_composition_from_all_namespaces",
           "if_netstat_add", "if_netstat_sub", "switchport_get_cfg", "getifaddrs", "vrfs", "get_vrfs", "get_vrf"]
