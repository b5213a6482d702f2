// Internal steps of the neighbour listing and deletion.
#ifndef NLAPI_NEIGH_INTERNAL_H
#define NLAPI_NEIGH_INTERNAL_H

#include "nl_owner.h"
#include "nlapi.h"

#include <cstdint>

struct rtnl_neigh;

// The neighbours of the calling thread's namespace, stored from position
// start: the number of entries in its neighbour table, or -1.
int nlapi_get_arps(nlapi_arp *arps, int start) noexcept;
// The same inside one VRF, each stored record tagged with the VRF's name.
int nlapi_get_arps_from_vrf(nlapi_arp *arps, int start, const char *vrf) noexcept;

// The destination address of one record, replacing the one dst held: 0, or -1.
int nlapi_get_dst_from_arp(const nlapi_arp *arp, nl::Addr &dst) noexcept;
// The index of the record's interface, looked up on fd: 0 with *ifindex set, or -1.
int nlapi_get_ifindex_from_arp(const nlapi_arp *arp, int fd, int *ifindex) noexcept;

extern "C" {
// The time since the kernel last used the neighbour entry, in seconds, as the
// kernel reports it (NDA_CACHEINFO's ndm_used, in clock ticks). libnl parses
// that attribute but offers no accessor for it, so the value is taken from the
// very dump that filled the listing's neighbour cache or, for an object of
// some other cache, asked of the kernel for that one entry. 0 when the kernel
// has no such entry.
uint32_t rtnl_link_get_used_time(struct rtnl_neigh *neigh) noexcept;
}

#endif
