"""Python arguments into what the library's calls take."""
import ipaddress
import os

from ._lib import ffi, lib

# The header's address versions (network_ip_address.version) by Python's (ipaddress .version).
IP_VERSIONS = {4: lib.NETWORK_IP_VERSION_4, 6: lib.NETWORK_IP_VERSION_6}


def name(value, what="name"):
    """A name (interface, VRF, file) as the NUL-terminated bytes the library reads; a NUL inside
    would cut it short unseen, so it is refused."""
    raw = os.fsencode(value)
    if b"\0" in raw:
        raise ValueError(f"{what} {value!r} holds a NUL byte")
    return raw


def optional_name(value, what="name"):
    return ffi.NULL if value is None else name(value, what)


def ip_version(version):
    """4 or 6 (as ipaddress writes them) as the header's 1 or 2."""
    try:
        return IP_VERSIONS[version]
    except KeyError:
        raise ValueError(f"IP version {version!r}: 4 or 6") from None


def ip_prefix(prefix):
    """An address with its prefix length ("192.0.2.1/24", an ipaddress interface or network, or
    (address, length)) as a network_ip_prefix record."""
    if isinstance(prefix, tuple):
        address, length = prefix
        interface = ipaddress.ip_interface((ipaddress.ip_address(address), length))
    elif isinstance(prefix, (ipaddress.IPv4Network, ipaddress.IPv6Network)):
        interface = ipaddress.ip_interface((prefix.network_address, prefix.prefixlen))
    else:
        interface = ipaddress.ip_interface(prefix)
    record = ffi.new("network_ip_prefix *")
    record.version = IP_VERSIONS[interface.version]
    packed = interface.ip.packed
    ffi.memmove(record.addr, packed, len(packed))
    record.prefix_len = interface.network.prefixlen
    return record


def mac(address):
    """A MAC address ("aa:bb:cc:dd:ee:ff", "aa-bb-...", or 6 bytes) as 6 bytes."""
    if isinstance(address, str):
        parts = address.replace("-", ":").split(":")
        if len(parts) != 6 or not all(1 <= len(p) <= 2 for p in parts):
            raise ValueError(f"{address!r} is no MAC address")
        raw = bytes(int(p, 16) for p in parts)
    else:
        raw = bytes(address)
    if len(raw) != 6:
        raise ValueError(f"a MAC address has 6 bytes, not {len(raw)}")
    return raw


def tc_handle(handle):
    """A traffic-control handle as the kernel's number: an int, or tc's text ("1:", "1:10",
    "ffff:", "root", "ingress", "none")."""
    if isinstance(handle, int):
        if not 0 <= handle <= 0xFFFFFFFF:
            raise ValueError(f"handle {handle:#x} does not fit 32 bits")
        return handle
    words = {"root": 0xFFFFFFFF, "ingress": 0xFFFFFFF1, "none": 0}
    if handle in words:
        return words[handle]
    major, sep, minor = handle.partition(":")
    if not sep or ":" in minor or not major:
        raise ValueError(f"{handle!r} is no qdisc or class handle (MAJOR:MINOR in hexadecimal)")
    major_value, minor_value = int(major, 16), int(minor or "0", 16)
    if major_value > 0xFFFF or minor_value > 0xFFFF:
        raise ValueError(f"{handle!r}: major and minor are 16 bits each")
    return major_value << 16 | minor_value


def u32_handle(handle):
    """A classifier handle: an int, a number ("0x5", "5") or u32's "800::800" (table, bucket and
    node in hexadecimal; "800:" the table itself)."""
    if isinstance(handle, int):
        return tc_handle(handle)
    if ":" not in handle:
        return tc_handle(int(handle, 0))
    parts = handle.split(":")
    if len(parts) == 2 and parts[1] == "":
        parts = [parts[0], "", ""]
    if len(parts) != 3:
        raise ValueError(f"{handle!r} is no classifier handle")
    table, bucket, node = (int(p, 16) if p else 0 for p in parts)
    if table > 0xFFF or bucket > 0xFF or node > 0xFFF:
        raise ValueError(f"{handle!r}: table and node are 12 bits, bucket 8")
    return table << 20 | bucket << 12 | node
