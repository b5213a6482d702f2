"""The library's large caller records: in fresh zeroed memory, or one per thread reused."""
import mmap
import threading
from contextlib import contextmanager

from ._lib import ffi, lib

_FLAGS = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | lib.MAP_NORESERVE


def _mapped(size):
    return mmap.mmap(-1, size, flags=_FLAGS)


@contextmanager
def zeroed(ctype, count=None):
    """A pointer to one zeroed ctype record ("nlapi_ifaces"), or with a count an array of count
    records, for the time of the block.

    The large records (the interface list is 17 MiB, the zones 32 MiB, a QoS entry 680 KiB) are
    mapped afresh for each call: the kernel hands out zeroed pages, and only the pages the library
    writes are ever touched, so a call costs what its records use, not their size, and nothing of
    an earlier call shows through."""
    size = ffi.sizeof(ctype) * (1 if count is None else max(1, count))
    with _mapped(size) as memory:
        pointer = ffi.from_buffer(ctype + (" *" if count is None else "[]"), memory, require_writable=True)
        try:
            yield pointer
        finally:
            ffi.release(pointer)


class _Held(threading.local):
    memory = None
    pointer = None
    busy = False


class Reused:
    """One zeroed ctype record per thread, kept from call to call (a listing's 17 MiB list is
    then neither mapped nor unmapped, nor its pages faulted in, again at each call).

    use() gives the record as a fresh one would be (all zero) and a function mark(offset, length)
    by which the caller names what the library may have written; those bytes are cleared when the
    block ends (with memset while few, by handing their pages back to the kernel beyond KEEP, so
    that a thread keeps little of a long walk's list), the whole record when the block ends
    before the caller named them (an exception). A use inside a use on the same thread (a signal
    handler's call) gets a fresh record of its own."""

    KEEP = 1 << 20

    def __init__(self, ctype):
        self.ctype = ctype
        self.size = ffi.sizeof(ctype)
        self._held = _Held()

    @contextmanager
    def use(self):
        held = self._held
        if held.busy:
            with zeroed(self.ctype) as pointer:
                yield pointer, lambda offset, length: None
            return
        if held.memory is None:
            held.memory = _mapped(self.size)
            held.pointer = ffi.from_buffer(self.ctype + " *", held.memory, require_writable=True)
        written = []
        held.busy = True
        try:
            yield held.pointer, lambda offset, length: written.append((offset, length))
        except BaseException:
            written = [(0, self.size)]
            raise
        finally:
            self._clear(held, written)
            held.busy = False

    def _clear(self, held, written):
        base = ffi.cast("char *", held.pointer)
        for offset, length in written:
            offset = max(0, min(offset, self.size))
            length = max(0, min(length, self.size - offset))
            if length <= self.KEEP:
                lib.memset(base + offset, 0, length)
                continue
            # Whole pages back to the kernel (they come back zeroed), the ends by hand.
            first = -(-offset // mmap.PAGESIZE) * mmap.PAGESIZE
            last = (offset + length) // mmap.PAGESIZE * mmap.PAGESIZE
            lib.memset(base + offset, 0, first - offset)
            held.memory.madvise(mmap.MADV_DONTNEED, first, last - first)
            lib.memset(base + last, 0, offset + length - last)
