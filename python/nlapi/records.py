"""The library's records as Python records: named tuples with the header's field names.

Lists that the C records keep with a count (a zone's interfaces, a WireGuard device's peers, a
QoS entry's objects) are Python lists or tuples, their length the count. Addresses are ipaddress
objects (None where the record holds none), names str, byte fields bytes, VLAN bit sets sets of
VLAN numbers.
"""
from collections import namedtuple

from ._layout import Layout
from ._lib import ffi


def _of_header(ctype, name, doc):
    """A named tuple of every field of the C record, by the header's names in its order, but the
    reserved ones: a field the header adds is there without a change here."""
    fields = [f for f, _ in ffi.typeof(ctype).fields if not f.startswith("reserved")]
    record = namedtuple(name, fields)
    record.__doc__ = doc
    return record


def _if_in_header(ctype, name, doc):
    """The same for a record of a newer header; None when the header the module was built from
    has none (its calls then fall back on what the binding does itself)."""
    try:
        ffi.typeof(ctype)
    except ffi.error:
        return None
    return _of_header(ctype, name, doc)


IfNetstat = _of_header("nlapi_if_netstat", "IfNetstat",
                       "Traffic counters of an interface (nlapi_if_netstat); + and - count modulo 2**64.")

Iface = _of_header("nlapi_iface", "Iface", """One interface (nlapi_iface): name, alias ("" for none),
mac ("" without an address), vrf ("" from the single-namespace calls), flags (IFF_*), mtu,
local_addr and peer_addr (IPv4Address, None when not found), ifindex (in its VRF) and stats
(IfNetstat).""")

Arp = _of_header("nlapi_arp", "Arp", """One neighbour entry (nlapi_arp): ifname, state (NUD_* bits),
lladdr ("aa:bb:cc:dd:ee:ff"), used (minutes since it was used, as the decimal text of the
record), ip (IPv4Address or IPv6Address) and vrf.""")

Zone = namedtuple("Zone", "name group ifaces")
Zone.__doc__ = "A security zone (nlapi_zone): its name, interface group number and interface names (a tuple)."

IfaceDesc = _of_header("Kovrconfig_iface_desc", "IfaceDesc",
                       "An interface as the configuration library names it (Kovrconfig_iface_desc): KOVRCONFIG_IFACE_TYPE_*.")

Switchport = namedtuple("Switchport", "desc in_use in_use_flag pvid tagged untagged")
Switchport.__doc__ = """A switch port or port channel (nlapi_switchport): desc (IfaceDesc), in_use,
in_use_flag, pvid (0 when no VLAN carries the PVID flag), tagged and untagged (frozensets of VLAN
numbers, 1 to 4094)."""

WgAllowedIp = namedtuple("WgAllowedIp", "family ip cidr")
WgAllowedIp.__doc__ = "An allowed IP of a WireGuard peer: family (AF_INET, AF_INET6), ip (ipaddress) and cidr."

WgTimespec = _of_header("nlapi_wg_timespec", "WgTimespec", "A time as the kernel sends it (nlapi_wg_timespec).")

WgPeer = namedtuple("WgPeer", [
    "flags", "public_key", "preshared_key", "endpoint", "last_handshake_time", "rx_bytes", "tx_bytes",
    "persistent_keepalive_interval", "peer_attr11", "allowedips"])
WgPeer.__doc__ = """A WireGuard peer (nlapi_wg_peer), its keys as 32 bytes, last_handshake_time a
WgTimespec (all zero: none yet) and allowedips the list of its WgAllowedIp (the record's
first_allowedip chain)."""

WgDevice = namedtuple("WgDevice", "ifname ifindex flags public_key private_key fwmark listen_port peers")
WgDevice.__doc__ = "A WireGuard device (nlapi_wg_device) with peers, the list of its WgPeer (the record's first_peer chain)."

EventLink = _of_header("nlapi_event_link", "EventLink", "The facts of a link event (nlapi_event_link).")

EventAddr = _of_header("nlapi_event_addr", "EventAddr",
                       "The facts of an address event (nlapi_event_addr); peer and broadcast None when absent.")

EventNeigh = _of_header("nlapi_event_neigh", "EventNeigh",
                        "The facts of a neighbour event (nlapi_event_neigh); lladdr holds lladdr_len bytes.")

EventFailure = _if_in_header("nlapi_event_failure", "EventFailure",
                            "Why a VRF is not followed (nlapi_event_failure): error (an errno value) and reason.")

Event = namedtuple("Event", "kind action vrf data")
Event.__doc__ = """One monitor event (nlapi_event): kind (EventKind), action (EventAction; NONE for
RESYNC, NOT_FOLLOWED and SYNCED), vrf, and data: the facts of its kind (EventLink, EventAddr,
EventNeigh, and for NOT_FOLLOWED an EventFailure where the header has it), None for the kinds
without (VRF, RESYNC, SYNCED)."""

MonitorStats = _of_header("nlapi_monitor_stats", "MonitorStats",
                          "What a monitor has done since its open (nlapi_monitor_stats).")

Ifaddr = namedtuple("Ifaddr", "ifa_name ifa_flags ifa_addr ifa_netmask ifa_broadaddr ifa_dstaddr ifa_data")
Ifaddr.__doc__ = """One entry of the address list (struct ifaddrs). Addresses are ipaddress objects
for AF_INET and AF_INET6 and LinkAddress for AF_PACKET (the links), None where the entry has none;
ifa_broadaddr is set for a broadcast interface and ifa_dstaddr for a point-to-point one (IFF_*
flags), the other is None; ifa_data is the link's LinkStats (AF_PACKET entries), else None."""

LinkAddress = namedtuple("LinkAddress", "ifindex hatype address")
LinkAddress.__doc__ = "A link entry's address (struct sockaddr_ll): index, ARPHRD_* type and its bytes."

# The same counters in the same order (the kernel's), 32 bits wide.
LinkStats = namedtuple("LinkStats", IfNetstat._fields)
LinkStats.__doc__ = "A link's counters in the address list (the kernel's struct rtnl_link_stats, 32-bit)."

Failure = _if_in_header("nlapi_failure", "Failure", """Why a call failed, taken apart (nlapi_failure):
error (an errno value), check (a check report's id), step (the function whose line is the cause),
text (that line), kernel (the kernel's own words), attribute and missing_attribute (what the
kernel named).""")

Vrf = _if_in_header("nlapi_vrf", "Vrf", """One VRF as the machine has it now (nlapi_vrf): name, is_netns
(1 when the library enters it by this name now), error (0, or why not: an errno value) and reason
(its text with what was found).""")

QdiscStat = namedtuple("QdiscStat", "bytes packets drops")
QdiscStat.__doc__ = "The counters of one qdisc or class (nlapi_get_qdisc_stat, nlapi_get_class_stat)."

# The readers of the records that come back as arrays or whole records.
IF_NETSTAT = Layout("nlapi_if_netstat", IfNetstat)
IFACE = Layout("nlapi_iface", Iface, {"local_addr": "ipv4", "peer_addr": "ipv4"}, {"stats": IF_NETSTAT})
ARP = Layout("nlapi_arp", Arp)
MONITOR_STATS = Layout("nlapi_monitor_stats", MonitorStats)
WG_TIMESPEC = Layout("nlapi_wg_timespec", WgTimespec)
FAILURE = Layout("nlapi_failure", Failure) if Failure else None
VRF = Layout("nlapi_vrf", Vrf) if Vrf else None

__all__ = ["IfNetstat", "Iface", "Arp", "Zone", "IfaceDesc", "Switchport", "WgAllowedIp", "WgTimespec", "WgPeer",
           "WgDevice", "EventLink", "EventAddr", "EventNeigh", "EventFailure", "Event", "MonitorStats", "Ifaddr", "LinkAddress",
           "LinkStats", "QdiscStat", "Failure", "Vrf"]
