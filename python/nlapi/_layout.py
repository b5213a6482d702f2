"""How the library's C records become Python records, fast.

A Layout reads a C record's bytes with one struct.Struct built from the compiled module's own
offsets and sizes (so it follows the header the module was built from), then makes a named tuple
of the fields the binding shows, by the header's names, converting as the field's C type says:
char arrays to str, byte arrays to bytes, integers as they are, network_ip_address to an
ipaddress object (None for version 0), nested records to their own named tuples. A list of
records is read with Struct.iter_unpack over the array's bytes: one pass in C, then one
generated function call per record.
"""
import gc
import ipaddress
import re
import struct
import sys
from collections import namedtuple

from ._lib import ffi

_INTEGERS = {(1, True): "b", (1, False): "B", (2, True): "h", (2, False): "H",
             (4, True): "i", (4, False): "I", (8, True): "q", (8, False): "Q"}


def text(raw):
    """A NUL-terminated char array as str (bytes that are no UTF-8 kept as the file system keeps
    them, as os.fsdecode does)."""
    return raw.partition(b"\0")[0].decode("utf-8", "surrogateescape")


def ip_address(version, raw):
    """A network_ip_address: IPv4Address, IPv6Address, or None when it holds none (version 0)."""
    if version == 1:
        return ipaddress.IPv4Address(raw[:4])
    if version == 2:
        return ipaddress.IPv6Address(raw[:16])
    return None


def ipv4(raw):
    """An IPv4 address in network byte order, None for 0.0.0.0 (the records' "not found")."""
    return None if raw == b"\0\0\0\0" else ipaddress.IPv4Address(raw)


def _integer(ctype):
    size = ffi.sizeof(ctype)
    signed = int(ffi.cast(ctype, -1)) < 0
    return _INTEGERS[(size, signed)]


SKIP = "skip"
# A tuple of unpacked values as they come: a slice of them is made faster than the tuple.
_RUN = re.compile(r"\((?:t\[\d+\], )+\)")


def _as_slice(match):
    positions = [int(p) for p in re.findall(r"\d+", match.group(0))]
    if positions != list(range(positions[0], positions[0] + len(positions))):
        return match.group(0)
    return f"t[{positions[0]}:{positions[-1] + 1}]"


class Layout:
    """The reader of one C record type into one named tuple class.

    converters: field name -> "ipv4" (a uint32 in network byte order), SKIP (not read: None), or
    a function applied to the field's default conversion. Nested records read through the Layout
    given in nested: field name -> Layout, or (member, Layout) for a member of a union field.
    finish: a function applied to each record made."""

    def __init__(self, ctype, cls, converters=None, nested=None, finish=None):
        self.ctype = ctype if isinstance(ctype, ffi.CType) else ffi.typeof(ctype)
        self.cls = cls
        self.size = ffi.sizeof(self.ctype)
        self.converters = converters or {}
        self.nested = nested or {}
        pieces = []  # (offset, format, values)
        env = {"_new": tuple.__new__, "_ip": ip_address, "_IPv4": ipaddress.IPv4Address, "_ORDER": sys.byteorder}
        counter = [0]
        expression = self._expression(0, pieces, env, counter)
        fmt = "="
        at = 0
        for offset, piece, _ in sorted(pieces):
            if offset < at:
                raise TypeError(f"{self.ctype.cname}: overlapping fields at {offset}")
            fmt += f"{offset - at}x" if offset > at else ""
            fmt += piece
            at = offset + struct.calcsize("=" + piece)
        fmt += f"{self.size - at}x" if self.size > at else ""
        self.struct = struct.Struct(fmt)
        if self.struct.size != self.size:
            raise TypeError(f"{self.ctype.cname}: read as {self.struct.size} bytes, not {self.size}")
        # The values come out of the struct in offset order: number them so.
        order = {index: position for position, (_, _, index) in enumerate(sorted(pieces))}
        for index, position in order.items():
            expression = expression.replace(f"@{index}@", f"t[{position}]")
        expression = _RUN.sub(_as_slice, expression)
        self.make = eval(f"lambda t: {expression}", env)  # noqa: S307 (the binding's own text)
        if finish is not None:
            made = self.make
            self.make = lambda t: finish(made(t))

    def _expression(self, base, pieces, env, counter, ctype=None, cls=None, converters=None, nested=None):
        """The Python expression that builds cls from the unpacked tuple t (values named @N@
        until their positions are known)."""
        ctype = ctype or self.ctype
        cls = cls or self.cls
        converters = self.converters if converters is None else converters
        nested = self.nested if nested is None else nested
        fields = dict(ctype.fields)
        env[f"_cls{id(cls)}"] = cls
        parts = []
        for name in cls._fields:
            if name not in fields:
                raise TypeError(f"{ctype.cname} has no field {name}: the binding does not match nlapi.h")
            field = fields[name]
            parts.append(self._field(base + field.offset, field.type, name, pieces, env, counter,
                                     converters.get(name), nested.get(name)))
        return f"_new(_cls{id(cls)}, ({', '.join(parts)},))"

    def _value(self, offset, fmt, pieces, counter):
        index = counter[0]
        counter[0] += 1
        pieces.append((offset, fmt, index))
        return f"@{index}@"

    def _field(self, offset, ctype, name, pieces, env, counter, converter, nested):
        if converter == SKIP:
            return "None"
        if isinstance(nested, tuple):
            member, nested = nested
            offset += dict(ctype.fields)[member].offset
        if nested is not None:
            return nested._expression(offset, pieces, env, counter, nested.ctype, nested.cls, nested.converters,
                                      nested.nested)
        if converter == "ipv4":  # ipv4(), written out; read as a native integer, whose 0 is no new object
            raw = self._value(offset, "I", pieces, counter)
            expression = f"(None if {raw} == 0 else _IPv4({raw}.to_bytes(4, _ORDER)))"
        elif ctype.kind == "array" and ctype.item.kind == "primitive" and ctype.item.cname == "char":
            # text(), written out: a call fewer per field of every record, and nothing made for
            # an empty one (most aliases, the VRF of a single namespace's listing)
            raw = self._value(offset, f"{ctype.length}s", pieces, counter)
            expression = f"('' if {raw}[0] == 0 else {raw}.partition(b'\\0')[0].decode('utf-8', 'surrogateescape'))"
        elif ctype.kind == "array" and ctype.item.kind == "primitive" and ffi.sizeof(ctype.item) == 1:
            expression = self._value(offset, f"{ctype.length}s", pieces, counter)
        elif ctype.kind == "primitive":
            expression = self._value(offset, _integer(ctype), pieces, counter)
        elif ctype.kind == "array" and ctype.item.kind == "primitive":
            step = ffi.sizeof(ctype.item)
            values = [self._value(offset + i * step, _integer(ctype.item), pieces, counter) for i in range(ctype.length)]
            expression = f"({', '.join(values)},)"
        elif ctype.kind == "struct" and ctype.cname in ("network_ip_address", "struct network_ip_address"):
            fields = dict(ctype.fields)
            version = self._value(offset + fields["version"].offset, "I", pieces, counter)
            raw = self._value(offset + fields["addr"].offset, f"{fields['addr'].type.length}s", pieces, counter)
            expression = f"_ip({version}, {raw})"
        elif ctype.kind == "struct":
            # A record the binding has no reader of (one the header added): every field of it.
            fields = [f for f, _ in ctype.fields if not f.startswith("reserved")]
            cls = namedtuple(ctype.cname.replace("struct ", "").replace(" ", "_"), fields)
            return self._expression(offset, pieces, env, counter, ctype, cls, {}, {})
        else:
            raise TypeError(f"no reading of {ctype.cname} ({name})")
        if callable(converter):
            env[f"_conv{id(converter)}"] = converter
            expression = f"_conv{id(converter)}({expression})"
        return expression

    def read(self, cdata):
        """One record from a pointer to it."""
        return self.make(self.struct.unpack(ffi.buffer(cdata, self.size)))

    def read_array(self, cdata, count):
        """count records from a pointer to the first. The collector waits meanwhile: the records
        are new objects that hold no cycle, and a full collection that thousands of them would set
        off (scanning every object of the process) would cost more than their reading."""
        if count <= 0:
            return []
        make = self.make
        paused = count > 100 and gc.isenabled()
        if paused:
            gc.disable()
        try:
            return [make(t) for t in self.struct.iter_unpack(ffi.buffer(cdata, count * self.size))]
        finally:
            if paused:
                gc.enable()
