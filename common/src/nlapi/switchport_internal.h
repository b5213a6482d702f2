// Internal steps of the switchport VLAN query, reachable from the unit tests.
#ifndef NLAPI_SWITCHPORT_INTERNAL_H
#define NLAPI_SWITCHPORT_INTERNAL_H

#include "nlapi.h"

#include <cstdint>

struct nlmsghdr;

// The callbacks of the two link dumps, as rtnl_dump_filter_nc calls them with
// the list (an nlapi_switchports) as argument: 0 lets the dump go on, -1
// ends it with failure.
// A bridge port's VLAN table (the AF_BRIDGE dump): a record for a switch
// port or port channel.
int get_port_vlans(struct nlmsghdr *n, void *switchports) noexcept;
// A link of the full dump: a record for a bonded member of a listed port
// channel, with a copy of the channel's VLANs.
int get_bonded_port_vlans(struct nlmsghdr *n, void *switchports) noexcept;

// The next free record, counted; null when the list is null or full.
nlapi_switchport *get_switchport(nlapi_switchports *switchports) noexcept;
// The first of the list's records whose descriptor equals desc: 0 with *found
// set (null when there is none), or -1 for a null list.
int port_search_by_desc(nlapi_switchports *switchports, const Kovrconfig_iface_desc &desc,
                        nlapi_switchport **found) noexcept;
// Records one VLAN of a port: its PVID when flagged, and its bit in the
// tagged or the untagged set.
void switchport_set_vlan(nlapi_switchport *switchport, uint16_t flags, uint16_t vid) noexcept;

#endif
