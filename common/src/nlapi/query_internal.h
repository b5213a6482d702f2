// Internal steps of the interface queries, reachable from the unit tests.
#ifndef NLAPI_QUERY_INTERNAL_H
#define NLAPI_QUERY_INTERNAL_H

#include "nlapi.h"

// The per-VRF step of the interface listing: the links of one VRF appended
// to the list and tagged with the VRF's name. Not exported.
int nlapi_get_interfaces_from_vrf(nlapi_ifaces *ifaces, const char *vrf) noexcept;

#endif
