"""The event monitor: the changes of links, addresses, neighbours and VRFs, of one VRF or of
every VRF (VRFs made later included), behind one descriptor.

    with nlapi.Monitor(nlapi.MonitorKind.LINK | nlapi.MonitorKind.VRF) as monitor:
        for event in monitor:             # blocks; or monitor.read(), which never waits
            ...
        async for event in monitor:       # in asyncio: the descriptor through loop.add_reader
            ...

A monitor also works in the caller's own selector (it has fileno()).

With MonitorKind.INITIAL_STATE among the kinds, each VRF's current links, addresses and neighbours
(of the kinds asked for) come first as "new" events, then one EventKind.SYNCED of that VRF, then
its changes: for every VRF at the open, every VRF followed later and again after a resync, so that
a table that applies every event in order needs no listing of its own (at a RESYNC, drop that
VRF's entries: its state comes again). Without it, open the monitor first, then list what is
there, then apply its events, so that no change falls between the listing and the events; three
events then ask for a listing: a VRF's EventKind.VRF "new" (it is followed from now on: list it),
its "del" (nothing of it follows), and EventKind.RESYNC (its events were lost: list it again).
EventKind.NOT_FOLLOWED names a VRF the monitor cannot follow (its data an EventFailure: errno and
the reason, EMFILE when the process has no descriptor to spare); the monitor tries it again and
says "new" when it follows it. Its calls take turns through a lock of the monitor's (the
library's rule: one thread at a time per monitor); different monitors may be used at once.
"""
import enum
import math
import select
import struct
import threading

from . import _args
from ._layout import SKIP, Layout
from ._lib import ffi, lib
from ._owned import Owned
from .errors import failure
from .records import MONITOR_STATS, Event, EventAddr, EventFailure, EventLink, EventNeigh


def _constants(prefix, leave_out=()):
    """The header's constants of a prefix, by the rest of their names, sizes left out:
    enumerations that follow the header (a kind it adds is there without a change here)."""
    return {name[len(prefix):]: getattr(lib, name) for name in dir(lib)
            if name.startswith(prefix) and not name.endswith("_SIZE") and name[len(prefix):] not in leave_out}


_ACTION_NAMES = ("NEW", "DEL")
MonitorKind = enum.IntFlag("MonitorKind", _constants("NLAPI_MONITOR_"), module=__name__)
MonitorKind.__doc__ = "What a monitor follows (NLAPI_MONITOR_*)."
EventKind = enum.IntEnum("EventKind", _constants("NLAPI_EVENT_", _ACTION_NAMES), module=__name__)
EventKind.__doc__ = "An event's kind (NLAPI_EVENT_*)."
EventAction = enum.IntEnum("EventAction", dict(NONE=0, **{n: getattr(lib, "NLAPI_EVENT_" + n) for n in _ACTION_NAMES}),
                           module=__name__)
EventAction.__doc__ = "An event's action: NEW (made or changed) or DEL; NONE for a resync."


_KINDS = {int(k): k for k in EventKind}
_ACTIONS = {int(a): a for a in EventAction}


def _kind(value):
    return _KINDS.get(value, value)


def _action(value):
    return _ACTIONS.get(value, value)


def _trim_lladdr(event):
    data = event.data
    return event._replace(data=data._replace(lladdr=data.lladdr[:data.lladdr_len]))


_HEADER = {"kind": _kind, "action": _action}
# The member of the union that holds each kind's facts (those of the header the module was built
# from: a kind whose member it has not gives its events without data).
_FACTS = {"LINK": ("link", EventLink), "ADDR": ("addr", EventAddr), "NEIGH": ("neigh", EventNeigh),
          "NOT_FOLLOWED": ("failure", EventFailure)}
_MEMBERS = dict(dict(ffi.typeof("nlapi_event").fields)["data"].type.fields)


def _reader(member, record):
    """The reader of a whole event of a kind whose facts are this member of the union; a
    link-layer address is cut to its length."""
    facts = Layout(_MEMBERS[member].type, record)
    finish = _trim_lladdr if {"lladdr", "lladdr_len"} <= set(record._fields) else None
    return Layout("nlapi_event", Event, _HEADER, {"data": (member, facts)}, finish)


# One reader per kind.
_READERS = {int(EventKind[kind]): _reader(member, record) for kind, (member, record) in _FACTS.items()
            if kind in EventKind.__members__ and member in _MEMBERS and record is not None}
_WITHOUT_DATA = Layout("nlapi_event", Event, dict(_HEADER, data=SKIP))
_EVENT_SIZE = ffi.sizeof("nlapi_event")
_KIND = struct.Struct("=I")
assert ffi.offsetof("nlapi_event", "kind") == 0


def _read_events(events, count):
    buffer = ffi.buffer(events, count * _EVENT_SIZE)
    out = []
    for offset in range(0, count * _EVENT_SIZE, _EVENT_SIZE):
        reader = _READERS.get(_KIND.unpack_from(buffer, offset)[0], _WITHOUT_DATA)
        out.append(reader.make(reader.struct.unpack_from(buffer, offset)))
    return out


class Monitor(Owned):
    """A monitor (nlapi_monitor) of kinds (MonitorKind) in every VRF (vrf None) or in one;
    rcvbuf: bytes per VRF socket (0: the library's 8 MiB). batch: the most events one read
    takes. Closed by close(), the end of a with block, or the garbage collector."""

    def __init__(self, kinds=MonitorKind.ALL, vrf=None, rcvbuf=0, batch=256):
        if batch < 1:
            raise ValueError("batch must be at least 1")
        self._lock = threading.Lock()
        self._monitor = ffi.NULL
        out = ffi.new("nlapi_monitor **")
        ffi.errno = 0
        if lib.nlapi_monitor_open(out, int(kinds), _args.optional_name(vrf, "VRF"), rcvbuf) != 0:
            raise failure("nlapi_monitor_open")
        self._monitor = out[0]
        self._fd = lib.nlapi_monitor_fd(self._monitor)
        self._events = ffi.new("nlapi_event[]", batch)
        self._batch = batch
        self._count = ffi.new("unsigned *")
        self._poll = select.poll()
        self._poll.register(self._fd, select.POLLIN)

    def __del__(self):
        if getattr(self, "_monitor", ffi.NULL) != ffi.NULL:
            lib.nlapi_monitor_close(self._monitor)

    def close(self):
        """Closes every socket and descriptor of the monitor."""
        with self._lock:
            if self._monitor != ffi.NULL:
                lib.nlapi_monitor_close(self._monitor)
                self._monitor = ffi.NULL
                self._fd = -1

    @property
    def closed(self):
        return self._monitor == ffi.NULL

    def fileno(self):
        """The descriptor to poll for reading (the monitor's: never close it)."""
        if self._monitor == ffi.NULL:
            raise ValueError("the monitor is closed")
        return self._fd

    def read(self):
        """The events that wait, at most batch of them, without waiting: a list, empty when none
        waits (also after a wake-up whose messages held none of the kinds asked for). A failed read
        raises NlapiError, its partial the events stored before the failure."""
        with self._lock:
            if self._monitor == ffi.NULL:
                raise ValueError("the monitor is closed")
            ffi.errno = 0
            rc = lib.nlapi_monitor_read(self._monitor, self._events, self._batch, self._count)
            error = failure("nlapi_monitor_read") if rc != 0 else None
            events = _read_events(self._events, min(self._count[0], self._batch))
        if error is not None:
            error.partial = events
            raise error
        return events

    def wait(self, timeout=None):
        """Waits (the GIL released) until an event may wait or timeout seconds passed: whether the
        descriptor is readable."""
        # Rounded up: a wait never ends before its time.
        milliseconds = None if timeout is None else max(0, math.ceil(timeout * 1000))
        return bool(self._poll.poll(milliseconds))

    def get_stats(self):
        """What the monitor has done since its open (MonitorStats)."""
        stats = ffi.new("nlapi_monitor_stats *")
        with self._lock:
            if self._monitor == ffi.NULL:
                raise ValueError("the monitor is closed")
            if lib.nlapi_monitor_get_stats(self._monitor, stats) != 0:
                raise failure("nlapi_monitor_get_stats")
        return MONITOR_STATS.read(stats)

    def __iter__(self):
        """Every event as it comes, waiting for the next; a failed read gives the events it stored
        first, then raises."""
        while True:
            try:
                events = self.read()
            except Exception as error:
                yield from getattr(error, "partial", None) or ()
                raise
            if events:
                yield from events
            else:
                self.wait()

    def __aiter__(self):
        return self.events()

    async def events(self):
        """Every event as it comes, in the running asyncio loop (the descriptor watched with
        loop.add_reader while the iteration runs)."""
        import asyncio  # only for callers in asyncio: its import costs the others' start-up

        loop = asyncio.get_running_loop()
        ready = asyncio.Event()
        fd = self.fileno()
        loop.add_reader(fd, ready.set)
        try:
            while True:
                try:
                    events = self.read()
                except Exception as error:
                    for event in getattr(error, "partial", None) or ():
                        yield event
                    raise
                if events:
                    for event in events:
                        yield event
                    continue
                ready.clear()
                await ready.wait()
        finally:
            if not loop.is_closed():
                loop.remove_reader(fd)


__all__ = ["Monitor", "MonitorKind", "EventKind", "EventAction"]
