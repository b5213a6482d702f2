"""The records of a header as cffi lays them out: the one walk over them that the binding's import
check, its stored description (interface.py) and the library's own record table (build_ffi.py
--record-fields) share. It needs nothing but an FFI, so that the builder can load it before the
package exists."""


def records(ffi):
    """The header's records, by the name it gives each (its typedef, else "struct NAME"), sorted:
    [(name, ctype)]."""
    typedefs, structs, _ = ffi.list_types()
    found = []
    for name in sorted(set(typedefs) | {f"struct {s}" for s in structs}):
        try:
            ctype = ffi.typeof(name)
        except Exception:  # a name cffi makes no type of (an opaque one): no layout
            continue
        if ctype.kind != "struct" or ctype.fields is None:
            continue
        if name.startswith("struct ") and name[len("struct "):] in typedefs:
            continue  # the typedef names it
        found.append((name, ctype))
    return found


def unnamed(ctype):
    """Whether a field's type is a record or union declared in place, without a name."""
    return ctype.kind in ("struct", "union") and ctype.cname.startswith(("struct $", "union $"))


def fields(ctype, prefix="", base=0):
    """A record's fields in order, each field of an unnamed nested record or union followed by its
    members as "field.member": [(path, depth, offset in the record, CField)]."""
    out = []
    for name, field in ctype.fields:
        out.append((prefix + name, prefix.count("."), base + field.offset, field))
        if unnamed(field.type):
            out += fields(field.type, f"{prefix}{name}.", base + field.offset)
    return out
