"""The library's large caller records, in fresh zeroed memory."""
import mmap
from contextlib import contextmanager

from ._lib import ffi, lib


@contextmanager
def zeroed(ctype, count=None):
    """A pointer to one zeroed ctype record ("nlapi_ifaces"), or with a count an array of count
    records, for the time of the block.

    The large records (the interface list is 17 MiB, the zones 32 MiB, a QoS entry 680 KiB) are
    mapped afresh for each call: the kernel hands out zeroed pages, and only the pages the library
    writes are ever touched, so a call costs what its records use, not their size, and nothing of
    an earlier call shows through."""
    size = ffi.sizeof(ctype) * (1 if count is None else max(1, count))
    flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | lib.MAP_NORESERVE
    with mmap.mmap(-1, size, flags=flags) as memory:
        pointer = ffi.from_buffer(ctype + (" *" if count is None else "[]"), memory, require_writable=True)
        try:
            yield pointer
        finally:
            ffi.release(pointer)
