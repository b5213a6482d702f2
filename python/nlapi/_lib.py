"""The compiled module and the library it runs with: loaded once, checked before any call.

The module was built against one nlapi.h; the libnlapi.so the process loads must be the library
of that header. Its exported nlapi_ functions are compared, at import, with the functions of the
header the module was built from: a function the library lacks, or one it has that the header had
not, makes it another version of the library, and the import fails with an ImportError that says
so, before any call could read a record of another layout.
"""
import os
import struct

_BUILT_FOR_HINT = "install the python3-nlapi of the installed libnlapi, or build the binding against this library"


class LibraryMismatch(ImportError):
    """The libnlapi.so the process loads is not the version the binding was built for."""


def _undefined_symbol(error):
    text = str(error)
    marker = "undefined symbol: "
    return text.split(marker, 1)[1].split()[0] if marker in text else None


try:
    from ._nlapi import ffi, lib
except ImportError as error:  # the loader refused the module: name what it lacked
    missing = _undefined_symbol(error)
    if missing is None:
        raise
    raise LibraryMismatch(
        f"nlapi: the libnlapi.so this process loads is not the version this binding was built for: it has no "
        f"{missing}, which the binding calls ({_BUILT_FOR_HINT})") from None

BUILT_FOR = ffi.string(lib.nlapi_py_built_for()).decode()
FUNCTIONS = frozenset(ffi.string(lib.nlapi_py_functions()).decode().split())


def _elf_functions(path):
    """The names of the functions and variables an ELF64 shared library defines in its dynamic
    symbol table (read with one descriptor: the binding's import needs few)."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return _dynamic_symbols(path, lambda size, offset: os.pread(fd, size, offset))
    finally:
        os.close(fd)


def _dynamic_symbols(path, read):
    header = read(64, 0)
    if header[:4] != b"\x7fELF" or header[4] != 2:
        raise LibraryMismatch(f"nlapi: {path} is no 64-bit ELF library")
    order = "<" if header[5] == 1 else ">"
    shoff, = struct.unpack_from(order + "Q", header, 0x28)
    shentsize, shnum = struct.unpack_from(order + "HH", header, 0x3A)
    table = read(shentsize * shnum, shoff)
    sections = [struct.unpack_from(order + "IIQQQQIIQQ", table, i * shentsize) for i in range(shnum)]
    names = set()
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != 11:  # SHT_DYNSYM
            continue
        symbols = read(size, offset)
        strings = read(sections[link][5], sections[link][4])
        for at in range(0, size, entsize):
            name, info, _, shndx, _, _ = struct.unpack_from(order + "IBBHQQ", symbols, at)
            if shndx != 0 and (info >> 4) in (1, 2):  # defined, global or weak
                names.add(strings[name:strings.index(b"\0", name)].decode())
    return names


def check_library():
    """Raises LibraryMismatch unless the loaded library's nlapi_ functions are the header's."""
    path = lib.nlapi_py_library_path()
    if path == ffi.NULL:
        raise LibraryMismatch("nlapi: cannot find which libnlapi.so this process loaded")
    path = os.fsdecode(ffi.string(path))
    exported = _elf_functions(path)
    missing = sorted(FUNCTIONS - exported)
    unknown = sorted(n for n in exported - FUNCTIONS if n.startswith("nlapi_"))
    if missing or unknown:
        differences = []
        if missing:
            differences.append("it lacks " + ", ".join(missing))
        if unknown:
            differences.append("it has " + ", ".join(unknown) + ", which that header had not")
        raise LibraryMismatch(
            f"nlapi: {path} is not the version this binding was built for (libnlapi {BUILT_FOR}, from its "
            f"nlapi.h): {'; '.join(differences)} ({_BUILT_FOR_HINT})")


check_library()
