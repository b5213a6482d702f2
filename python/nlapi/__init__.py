"""nlapi: the router's netlink configuration and query library (libnlapi.so), from Python.

Every call of the library, the Python way: records are named tuples with the header's field
names, a failure raises NlapiError with the library's reason (nlapi_last_error) and the system
error, the library's records and caches are freed by the binding, and the event monitor is an
iterator, in asyncio an async iterator. The GIL is released around every call of the library.

Import fails with LibraryMismatch (an ImportError) when the libnlapi.so the process loads is not
one the binding works with: another major version, an older minor version than the one it was
built for, or records laid out otherwise (version() gives the library's version;
__libnlapi_version__ is the one the binding was built for).
"""
from ._lib import BUILT_FOR as __libnlapi_version__, lib as _clib, library_version as version
from .cache import Cache, Interface, set_namespace_fd
from .errors import LibraryMismatch, NlapiError, last_error
from .log import (log_add, log_level_state_get, nlapi_log_dbg, nlapi_log_err, nlapi_log_inf,
                  nlapi_log_level_state_get_dbgs, nlapi_log_level_state_get_errors, nlapi_syslog_use_get)
from .monitor import EventAction, EventKind, Monitor, MonitorKind
from .qos import (AllQos, Qos, QosAcl, QosStat, get_class_stat, get_qdisc_stat,
                  get_qos_statistic_from_all_namespaces)
from .query import (delete_neighbors, get_arps_composition, get_inet_address_by_interface_name,
                    get_interface_by_name, get_interfaces, get_interfaces_composition,
                    get_peer_address_by_interface_name, get_zones_composition_all,
                    get_zones_composition_from_all_namespaces, getifaddrs, if_netstat_add, if_netstat_sub,
                    switchport_get_cfg, vrfs)
from .query import get_vrf, get_vrfs  # noqa: F401 (from a header that has them)
from .records import (Arp, Event, EventFailure, Failure, Vrf, EventAddr, EventLink, EventNeigh, Iface, IfaceDesc, Ifaddr, IfNetstat,
                      LinkAddress, LinkStats, MonitorStats, QdiscStat, Switchport, WgAllowedIp, WgDevice, WgPeer,
                      WgTimespec, Zone)
from .route import LinkCache, NlCache, RouteSocket, netlink_send_request, netlink_send_request_ack
from .tunnel import l2tp_query_iface, wireguard_get_iface

# The header's integer constants, by their own names (NLAPI_MONITOR_LINK, NLAPI_IFACES_SIZE, ...).
globals().update({name: getattr(_clib, name) for name in dir(_clib) if isinstance(getattr(_clib, name), int)})
