// Internal functions of the namespace cache and of the interface handle.
#ifndef NLAPI_CACHE_INTERNAL_H
#define NLAPI_CACHE_INTERNAL_H

#include "nlapi.h"

#include <cstddef>

// 0 with *idx set when the VRF has a slot, 1 when it has none, -1 for a null argument.
int nlapi_cache_get_namespace_idx(nlapi_cache *ch, const char *vrf, int *idx) noexcept;

// Looks the first len bytes of ifname up as an interface of vrf with
// SIOCGIFINDEX on the VRF's ioctl socket: 0 with *ifindex set, 1 when no such
// interface exists, -1 on any other failure.
int get_ifindex_by_ifname(nlapi_cache *cache, const char *ifname, size_t len, const char *vrf, int *ifindex) noexcept;

// Moves the calling thread into the VRF's network and mount namespaces: 0, or -1.
int change_netns(nlapi_cache *cache, const char *vrf) noexcept;

#endif
