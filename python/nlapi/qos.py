"""QoS counters: of one qdisc or class, and the report over every VRF.

The report is plain Python records the caller fills (Qos entries of QosStat objects, as the
configuration side knows the tc objects it made) and one call fills their counters, VRF by VRF.
Every call builds the library's records afresh from them, so a report can be read again and again.
"""
from dataclasses import dataclass, field
from typing import List, Optional

from . import _args
from ._lib import ffi, lib
from ._memory import zeroed
from .errors import failure
from .records import QdiscStat

_NOT_READ = (1 << 64) - 1  # the counters of an object the library did not find stay as they were
_COUNTERS = ("bytes", "packets", "drops", "overlimits", "rate_bps", "rate_pps")
# The groups of an entry and the most each holds.
_GROUPS = {"policy": lib.NLAPI_QOS_POLICY_SIZE, "qos_class": lib.NLAPI_QOS_CLASS_SIZE,
           "dscp": lib.NLAPI_QOS_DSCP_SIZE, "mpls_exp": lib.NLAPI_QOS_MPLS_EXP_SIZE,
           "protocol_nhrp": lib.NLAPI_QOS_PROTOCOL_NHRP_SIZE, "app": lib.NLAPI_QOS_APP_SIZE,
           "policer": lib.NLAPI_QOS_POLICER_SIZE}


def _stat(function, dev, handle):
    counters = ffi.new("uint64_t[3]")
    ffi.errno = 0
    if function(_args.name(dev, "interface name"), counters + 0, counters + 1, counters + 2, 0,
                _args.tc_handle(handle)) != 0:
        raise failure(function.__name__)
    return QdiscStat(counters[0], counters[1], counters[2])


def get_qdisc_stat(dev, handle):
    """Bytes, packets and drops of the qdisc handle ("1:", or the kernel's number) of interface dev
    of the thread's namespace."""
    return _stat(lib.nlapi_get_qdisc_stat, dev, handle)


def get_class_stat(dev, handle):
    """Bytes, packets and drops of the class handle ("1:10") of interface dev."""
    return _stat(lib.nlapi_get_class_stat, dev, handle)


@dataclass(eq=False)
class QosStat:
    """One tc object of a report (nlapi_qos_stat): handle (the qdisc's, the class's or the
    classifier's) and, for classifiers, parent (the qdisc or class they are attached to); once
    read, its counters (rate_bps in bits per second; drops stays None for policers), all None
    while the object was not found (found is False)."""
    handle: int
    parent: int = 0
    bytes: Optional[int] = None
    packets: Optional[int] = None
    drops: Optional[int] = None
    overlimits: Optional[int] = None
    rate_bps: Optional[int] = None
    rate_pps: Optional[int] = None

    @property
    def found(self):
        return self.bytes is not None


@dataclass(eq=False)
class QosAcl:
    """An access list of a report entry (nlapi_qos_acl): its rules, each a classifier."""
    rule: List[QosStat] = field(default_factory=list)


@dataclass(eq=False)
class Qos:
    """One interface entry of a report (nlapi_qos): the VRF ("1" for the default one), the
    interface, its objects by group, and done once the report read it (an entry whose interface
    is not in its VRF stays unread)."""
    vrf: str = "1"
    ifname: str = ""
    policy: List[QosStat] = field(default_factory=list)
    qos_class: List[QosStat] = field(default_factory=list)
    acl: List[QosAcl] = field(default_factory=list)
    dscp: List[QosStat] = field(default_factory=list)
    mpls_exp: List[QosStat] = field(default_factory=list)
    protocol_nhrp: List[QosStat] = field(default_factory=list)
    app: List[QosStat] = field(default_factory=list)
    policer: List[QosStat] = field(default_factory=list)
    done: bool = False

    def add_policy(self, handle):
        """A qdisc by its handle ("1:", or the number): its QosStat."""
        return self._add(self.policy, QosStat(_args.tc_handle(handle)))

    def add_class(self, handle):
        """A class by its handle ("1:10")."""
        return self._add(self.qos_class, QosStat(_args.tc_handle(handle)))

    def add_classifier(self, group, parent, handle):
        """A classifier of a group ("dscp", "mpls_exp", "protocol_nhrp", "app", "policer") by its
        parent ("1:", "1:10") and handle (u32's "800::800", or a number)."""
        if group not in _GROUPS or group in ("policy", "qos_class"):
            raise ValueError(f"{group!r} is no classifier group")
        return self._add(getattr(self, group), QosStat(_args.u32_handle(handle), _args.tc_handle(parent)))

    def add_acl(self, rules):
        """An access list of (parent, handle) classifiers: its QosAcl."""
        acl = QosAcl([QosStat(_args.u32_handle(h), _args.tc_handle(p)) for p, h in rules])
        self.acl.append(acl)
        return acl

    @staticmethod
    def _add(group, stat):
        group.append(stat)
        return stat


@dataclass(eq=False)
class AllQos:
    """A report (nlapi_all_qos): its entries and, once read, how many were read."""
    qos: List[Qos] = field(default_factory=list)
    done_count: int = 0

    def add_entry(self, vrf, ifname):
        entry = Qos(vrf, ifname)
        self.qos.append(entry)
        return entry


def _check_report(entries):
    if len(entries) > lib.NLAPI_QOS_SIZE:
        raise ValueError(f"{len(entries)} entries: a report holds {lib.NLAPI_QOS_SIZE}")
    for entry in entries:
        for group, most in _GROUPS.items():
            if len(getattr(entry, group)) > most:
                raise ValueError(f"{entry.ifname}: {len(getattr(entry, group))} {group} objects, at most {most}")
        if len(entry.acl) > lib.NLAPI_QOS_ACL_SIZE:
            raise ValueError(f"{entry.ifname}: {len(entry.acl)} access lists, at most {lib.NLAPI_QOS_ACL_SIZE}")
        for acl in entry.acl:
            if len(acl.rule) > lib.NLAPI_QOS_ACL_RULE_SIZE:
                raise ValueError(f"{entry.ifname}: an access list of {len(acl.rule)} rules, "
                                 f"at most {lib.NLAPI_QOS_ACL_RULE_SIZE}")


def _objects(entry):
    for group in _GROUPS:
        yield from getattr(entry, group)
    for acl in entry.acl:
        yield from acl.rule


def get_qos_statistic_from_all_namespaces(report):
    """Fills the counters of every object of the report (an AllQos, or a list of Qos entries),
    each entry's done and the report's done_count: the current namespace first (call it from the
    default VRF), then every other VRF until every entry is read. A VRF that cannot be entered or
    read fails the call as a whole (NlapiError); the counters read so far are in the report all
    the same."""
    entries = report.qos if isinstance(report, AllQos) else list(report)
    _check_report(entries)
    objects = [o for e in entries for o in _objects(e)]
    stats = ffi.new("nlapi_qos_stat[]", max(1, len(objects)))
    index = {}
    for i, (stat, record) in enumerate(zip(objects, stats)):
        if id(stat) in index:
            raise ValueError("an object stands twice in the report")
        index[id(stat)] = i
        record.handle = stat.handle
        record.parent = stat.parent
        for name in _COUNTERS:
            setattr(record, name, _NOT_READ)
    acl_total = sum(len(e.acl) for e in entries)
    acls = ffi.new("nlapi_qos_acl[]", max(1, acl_total))
    with zeroed("nlapi_all_qos") as all_qos, zeroed("nlapi_qos", len(entries)) as records:
        next_acl = 0
        for e, (entry, record) in enumerate(zip(entries, records)):
            all_qos.qos[e] = ffi.addressof(records, e)
            for name, value in (("vrf", entry.vrf), ("ifname", entry.ifname)):
                raw = _args.name(value, name)
                if len(raw) >= len(getattr(record, name)):
                    raise ValueError(f"{name} {value!r} is longer than the report's field")
                setattr(record, name, raw)
            for group in _GROUPS:
                objects_of = getattr(entry, group)
                pointers = getattr(record, group)
                for i, stat in enumerate(objects_of):
                    pointers[i] = stats + index[id(stat)]
                setattr(record, f"{group}_count", len(objects_of))
            for a, acl in enumerate(entry.acl):
                c_acl = acls[next_acl]
                for i, stat in enumerate(acl.rule):
                    c_acl.rule[i] = stats + index[id(stat)]
                c_acl.rule_count = len(acl.rule)
                record.acl[a] = acls + next_acl
                next_acl += 1
            record.acl_count = len(entry.acl)
        all_qos.count = len(entries)
        ffi.errno = 0
        rc = lib.nlapi_get_qos_statistic_from_all_namespaces(all_qos)
        error = failure("nlapi_get_qos_statistic_from_all_namespaces") if rc != 0 else None
        for entry, record in zip(entries, records):
            entry.done = record.done == 1
        done_count = all_qos.done_count
    for stat, record in zip(objects, stats):
        values = [getattr(record, name) for name in _COUNTERS]
        found = any(v != _NOT_READ for v in values)
        for name, value in zip(_COUNTERS, values):
            setattr(stat, name, value if found and value != _NOT_READ else None)
    if isinstance(report, AllQos):
        report.done_count = done_count
    if error is not None:
        error.partial = report
        raise error
    return done_count


__all__ = ["get_qdisc_stat", "get_class_stat", "QosStat", "QosAcl", "Qos", "AllQos",
           "get_qos_statistic_from_all_namespaces"]
