// Internal steps of the security zones.
#ifndef NLAPI_ZONES_INTERNAL_H
#define NLAPI_ZONES_INTERNAL_H

#include "nlapi.h"

// /etc/iproute2/group into the zone list: 0 (a missing file is no zones), or
// -1 for a line that is neither blank, a comment nor a group.
int nlapi_get_zones(nlapi_zones *zones) noexcept;
// Reads the group file on the record's first use: 0, or -1.
int nlapi_zones_initialize(nlapi_zones *zones) noexcept;
// nl_cache_foreach callback over a link cache: adds the link's name to the
// zone (an nlapi_zone) when its group is the zone's and the zone has room.
void link_check_zone_affinity_cb(struct nl_object *link_obj, void *arg) noexcept;

#endif
