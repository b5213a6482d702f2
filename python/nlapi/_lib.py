"""The compiled module and the library it runs with: loaded once, checked before any call.

The module was built against one nlapi.h, of one version of the library; the libnlapi.so the
process loads may be another. It refers to the library's functions weakly, so that it loads
whatever that library has, and the import then checks, before anything else calls the library:
- its version (nlapi_version): the major version the binding was built for, and that minor
  version or a later one (a later minor version only adds; see nlapi.h);
- every function of the binding's header is there;
- every record of that header has in the library (nlapi_record_layout) the size, and each of its
  fields the offset and size, that it has in the compiled module.
Anything else raises LibraryMismatch (an ImportError) naming the library's file and every
difference found, before a call could pass a record of another layout.
"""
import functools

from . import _header
from ._nlapi import ffi, lib

_HINT = "install the python3-nlapi of the installed libnlapi, or build the binding against this library"


class LibraryMismatch(ImportError):
    """The libnlapi.so the process loads is not one the binding works with."""


BUILT_FOR = ffi.string(lib.nlapi_py_built_for()).decode()
FUNCTIONS = frozenset(ffi.string(lib.nlapi_py_function_name(i)).decode() for i in range(lib.nlapi_py_function_count()))


def _version(text):
    return tuple(int(part) for part in text.split(".")[:3])


def library_path():
    """The file of the libnlapi.so this process runs with."""
    path = lib.nlapi_py_library_path()
    return ffi.string(path).decode("utf-8", "surrogateescape") if path != ffi.NULL else "libnlapi.so"


def missing_functions():
    """The header's functions the loaded library lacks."""
    return sorted(ffi.string(lib.nlapi_py_function_name(i)).decode()
                  for i in range(lib.nlapi_py_function_count()) if not lib.nlapi_py_function_present(i))


@functools.lru_cache(maxsize=None)
def library_version():
    """The loaded libnlapi's version (nlapi_version): (major, minor, patch); None for a library
    without the call (one the import refuses)."""
    if "nlapi_version" in missing_functions():
        return None
    numbers = ffi.new("unsigned[3]")
    lib.nlapi_version(numbers + 0, numbers + 1, numbers + 2)
    return tuple(numbers)


def version_problem(built_for, found):
    """Why a library of version found does not do for a binding built for built_for (tuples), or
    None: the same major version, the same minor one or a later one."""
    wanted = f"{built_for[0]}.{built_for[1]} or a later {built_for[0]}.x"
    if found is None:
        return f"it has no nlapi_version: it is older than the versions this binding works with ({wanted})"
    if found[0] != built_for[0] or found[1] < built_for[1]:
        return f"it is libnlapi {'.'.join(map(str, found))}, and this binding works with {wanted}"
    return None


def _layout(record, field):
    """(offset, size) of a record (field None) or of one of its fields in the loaded library,
    None when it knows no such name."""
    offset = ffi.new("size_t *")
    size = ffi.new("size_t *")
    if lib.nlapi_record_layout(record.encode(), ffi.NULL if field is None else field.encode(), offset, size) != 0:
        return None
    return offset[0], size[0]


def _fields(ctype):
    """(path, offset, size) of a record's fields as the library names them, the reserved ones left
    out (a later library may put facts there)."""
    return [(path, offset, ffi.sizeof(field.type)) for path, _, offset, field in _header.fields(ctype)
            if not path.rsplit(".", 1)[-1].startswith("reserved")]


# The most differences a refusal lists (a library of another header may differ in every record).
_SHOWN = 8
# Records of the system's headers that the module declares itself (SYSTEM_CDEF), not nlapi.h's.
_SYSTEM_RECORDS = {"struct sockaddr", "struct ifaddrs"}


def layout_differences():
    """How the loaded library's records differ from the module's: a list of texts, every record
    and field the binding has that the library lays out otherwise or does not know."""
    differences = []
    for name, ctype in _header.records(ffi):
        if name in _SYSTEM_RECORDS:
            continue
        found = _layout(name, None)
        if found is None:
            differences.append(f"it has no record {name}")
            continue
        if found[1] != ffi.sizeof(ctype):
            differences.append(f"{name} is {found[1]} bytes there, {ffi.sizeof(ctype)} here")
        for path, offset, size in _fields(ctype):
            found = _layout(name, path)
            if found is None:
                differences.append(f"{name} has no field {path} there")
            elif found != (offset, size):
                differences.append(f"{name}.{path} is {found[1]} bytes at {found[0]} there, {size} at {offset} here")
    return differences


def check_library():
    """Raises LibraryMismatch unless the loaded library is one this binding works with."""
    path = library_path()
    missing = missing_functions()
    found = library_version()
    problems = []
    problem = version_problem(_version(BUILT_FOR), found)
    if problem:
        problems.append(problem)
    if missing:
        problems.append("it lacks " + ", ".join(missing))
    if "nlapi_record_layout" not in missing:
        differences = layout_differences()
        if differences:
            shown = differences[:_SHOWN] + ([f"and {len(differences) - _SHOWN} more"] if len(differences) > _SHOWN else [])
            problems.append("its records are not the binding's: " + "; ".join(shown))
    if problems:
        raise LibraryMismatch(
            f"nlapi: {path} is not a libnlapi this binding works with (built for libnlapi {BUILT_FOR}, from its "
            f"nlapi.h): {'; '.join(problems)} ({_HINT})")


check_library()
